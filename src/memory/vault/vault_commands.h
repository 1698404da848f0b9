// The vault commands of the interface: choosing and syncing the vault,
// reading and saving one note, an agent's vault access and the memory context
// package. Each call initialises the workspace and opens its own database
// connection. The writers and the sync run in the vault lane (one at a time,
// in the order sent), so a sync's ssh runs never hold the window and a save
// never interleaves with a sync; the readers run on the blocking pool. Answers
// come back through the main loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "memory/vault/agent_access.h"
#include "workspace/app_state.h"

namespace talix::memory::vault {

struct MemoryVaultInput {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> connector_kind;
    std::optional<std::string> machine_id;
    std::string root_path;
};

struct MemoryFileSaveInput {
    std::string path;
    std::string content;
    std::optional<std::string> previous_hash;
};

struct MemoryFileResult {
    std::string path;
    std::string relative_path;
    std::string content;
    std::string hash;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::vector<std::string> backlinks;
    std::vector<std::string> frontmatter;
    std::string source;
    std::string updated_at;
};

struct MemoryFileSaveResult {
    workspace::AppState state;
    MemoryFileResult file;
};

inline constexpr std::string_view VAULT_PATH_NOT_ABSOLUTE =
    "Choose the vault folder by its full path, starting with / or ~.";
inline constexpr std::string_view STALE_HASH =
    "Memory file changed since it was loaded. Sync and reload before saving.";

void from_json(const json::Value& value, MemoryVaultInput& out);
void from_json(const json::Value& value, MemoryFileSaveInput& out);
void to_json(json::Ordered& out, const MemoryFileResult& file);
void to_json(json::Ordered& out, const MemoryFileSaveResult& result);

// The trimmed path when it names a Markdown file textually inside `root`
// (no "\" and no ".." segment); otherwise the sentence for the user.
[[nodiscard]] Result<std::string> validate_memory_file_path(std::string_view root, std::string_view path);

[[nodiscard]] MemoryFileResult memory_file_from_content(std::string path, std::string relative_path,
                                                        std::string content, std::vector<std::string> backlinks,
                                                        std::string source);

[[nodiscard]] Result<workspace::AppState> configure_memory_vault(const MemoryVaultInput& input);
[[nodiscard]] Result<workspace::AppState> sync_memory_vault();
[[nodiscard]] Result<MemoryFileResult> read_memory_file(const std::string& path);
[[nodiscard]] Result<MemoryFileSaveResult> save_memory_file(const MemoryFileSaveInput& input);
[[nodiscard]] Result<workspace::AppState> set_agent_memory_access(const std::string& agent_id,
                                                                  const std::string& access_mode,
                                                                  const std::optional<std::vector<std::string>>& scopes);
[[nodiscard]] Result<MemoryContextPackage> build_memory_context_package(const MemoryContextRequest& input);

// All of the above, for the dispatcher.
dispatcher::CommandTable command_table();

}  // namespace talix::memory::vault
