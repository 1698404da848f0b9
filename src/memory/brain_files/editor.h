// Opening a brain file (or a verified imported original) in the editor: the
// editor's command-line tool when it is on the search path, else its URL
// scheme, else showing the file's folder. The launcher is an interface so
// the routing runs without a desktop; DesktopEditorLauncher starts the real
// programs through the clean child-process launcher without waiting for
// them. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/ledger/store.h"
#include "memory/types/record.h"

namespace talix::memory::brain_files {

enum class EditorRoute { code_cli, vscode_url, reveal };
enum class EditorSource { workspace, original };

const dispatcher::EnumTable& enum_table(const EditorRoute*);
const dispatcher::EnumTable& enum_table(const EditorSource*);

struct EditorOpenOutcome {
    EditorRoute route = EditorRoute::reveal;
    std::string path;
    EditorSource source = EditorSource::workspace;
};
const dispatcher::RecordTable& record_table(const EditorOpenOutcome*);

class EditorLauncher {
public:
    virtual ~EditorLauncher() = default;
    [[nodiscard]] virtual std::optional<std::filesystem::path> code_cli() const = 0;
    [[nodiscard]] virtual Result<void> spawn_code(const std::filesystem::path& tool,
                                                  const std::vector<std::string>& args) const = 0;
    [[nodiscard]] virtual Result<void> open_url(std::string_view url) const = 0;
    [[nodiscard]] virtual Result<void> reveal(const std::filesystem::path& path) const = 0;
};

// The editor tool and the desktop opener (xdg-open) found on the process's
// PATH, started detached with standard streams on /dev/null.
class DesktopEditorLauncher final : public EditorLauncher {
public:
    [[nodiscard]] std::optional<std::filesystem::path> code_cli() const override;
    [[nodiscard]] Result<void> spawn_code(const std::filesystem::path& tool,
                                          const std::vector<std::string>& args) const override;
    [[nodiscard]] Result<void> open_url(std::string_view url) const override;
    [[nodiscard]] Result<void> reveal(const std::filesystem::path& path) const override;
};

// Starts xdg-open on the path (its folder when `reveal`), without waiting.
[[nodiscard]] Result<void> launch_local_path(const std::filesystem::path& path, bool reveal);

// The first "<folder>/code" on the PATH value that is a regular file.
[[nodiscard]] std::optional<std::filesystem::path> code_cli_in_path(const std::optional<std::string>& path_value);

// "vscode://file/" + the percent-encoded path + ":<line>:1".
[[nodiscard]] std::string vscode_file_url(std::string_view path, std::uint32_t line);

[[nodiscard]] Result<EditorOpenOutcome> open_in_editor_with(const EditorLauncher& launcher,
                                                            const std::filesystem::path& path,
                                                            std::optional<std::uint32_t> line, EditorSource source);

// Opens `requested` only when it resolves to the verified original of the
// record; otherwise returns `refusal` unchanged.
[[nodiscard]] Result<EditorOpenOutcome> open_verified_original_with(
    const EditorLauncher& launcher, ledger::MemoryStore& store, std::string_view owner_account_ref,
    const std::optional<types::MemoryRecord>& record, const std::filesystem::path& requested,
    std::optional<std::uint32_t> line, std::string_view refusal);

}  // namespace talix::memory::brain_files
