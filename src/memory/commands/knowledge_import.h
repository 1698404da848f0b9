// Importing a chosen knowledge folder for the signed-in account: the folder
// is walked first, with no lock held; then, under active-session access, its
// markdown is filed into the Default Wiki in one transaction and each other
// recognised file is filed as an asset in the workspace's artifact store.
// The answer is the import report (counts, conflicts and every entry left
// out with its reason) as one JSON object whose keys come out in byte
// order. Nothing is kept in memory once it returns. Any thread; the command
// runs in the dispatcher's knowledge-import lane.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/store.h"
#include "base/json.h"
#include "base/result.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/folder_import/scan.h"

namespace talix::memory::commands {

inline constexpr std::string_view KNOWLEDGE_FOLDER_UNAVAILABLE = "Knowledge folder is unavailable.";
inline constexpr std::string_view KNOWLEDGE_IMPORT_ACCOUNT_CHANGED = "Account changed before knowledge import.";
inline constexpr std::string_view ASSET_CUSTODY_UNAVAILABLE = "asset custody is unavailable in this session";
inline constexpr std::size_t MAX_REPORTED_SKIPS = 5000;
inline constexpr std::string_view INVALID_KNOWLEDGE_IMPORT = "invalid_knowledge_import:";

// The walk of the folder and its source root: the canonical path as text,
// ill-formed UTF-8 replaced.
struct KnowledgeFolderScan {
    folder_import::FolderScan scan;
    std::string source_root;
};
[[nodiscard]] Result<KnowledgeFolderScan> scan_knowledge_folder(const std::string& path);

// The import itself, for a session whose lock the caller holds: the wiki
// step (its failure ends the import with nothing of it kept), then each
// asset in the scan's order into `store` (none: every asset is listed as
// left out). An asset that fails becomes a skipped entry; the assets filed
// before it stay filed. `sync` false adds only.
[[nodiscard]] Result<json::Value> run_knowledge_import(MemoryCommandSession& session,
                                                       std::optional<artifacts::ArtifactStore>& store,
                                                       KnowledgeFolderScan folder, bool sync);

// The skipped entries the report lists: credential findings are dropped
// last when more than MAX_REPORTED_SKIPS arose, the dropped ones are added
// to `overflow`, and the kept ones are ordered by relative path, then
// reason (byte-wise).
[[nodiscard]] std::vector<folder_import::SkippedEntry> merge_skipped_entries(
    std::vector<folder_import::SkippedEntry> entries, std::uint64_t& overflow);

// The "import_knowledge_folder" command, always adding: refused when
// `account_ref` is not the signed-in account, with nothing written.
[[nodiscard]] Result<json::Value> import_knowledge_folder(MemoryCommandState& state, const std::string& account_ref,
                                                          const std::string& path);

// The import an outside agent asks for through the node interface, for an
// account reference it captured under the account authority (held by the
// caller): only the memory session lock is taken. `sync` true also updates
// wiki items whose source changed. Before anything is read, the folder is
// refused when it lies inside a hidden or credential-named folder below
// `home` (such as "~/.ssh" or "~/.config/gh"), which the walk itself never
// enters: the error begins "invalid_knowledge_import:".
[[nodiscard]] Result<json::Value> import_knowledge_folder_mode_under_authority(MemoryCommandState& state,
                                                                               std::string_view captured_account_ref,
                                                                               const std::string& path, bool sync,
                                                                               const std::filesystem::path& home);

// The check above on its own: `root` canonical, `home` as the user's home.
[[nodiscard]] Result<void> check_node_import_root(const std::filesystem::path& root,
                                                  const std::filesystem::path& home);

}  // namespace talix::memory::commands
