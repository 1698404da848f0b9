// The agents' workspace folder "~/TALIX OS": the fixed items every outside
// agent relies on (the managed block of AGENTS.md, CLAUDE.md, Agents/,
// Projects/_template, Outbox/), created when missing and never overwritten;
// only the text between the AGENTS.md markers is kept current, through a
// temporary file renamed over it. Also the two path rules of project folders:
// which names are project folders and which stored source path maps to one.
// Nothing is held between calls; any thread. Start-up and sign-in call
// ensure_default_workspace; project creation calls ensure_workspace_at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talix::workspace {

inline constexpr std::string_view AGENTS_WORKSPACE_FOLDER = "TALIX OS";
inline constexpr std::string_view AGENTS_BLOCK_START = "<!-- talix:workspace:start -->";
inline constexpr std::string_view AGENTS_BLOCK_END = "<!-- talix:workspace:end -->";
inline constexpr std::string_view MARKERS_INCOMPLETE = "the TALIX workspace markers are incomplete";
inline constexpr std::string_view AGENTS_NOT_REGULAR = "not a regular file; a link is managed somewhere else";
inline constexpr std::string_view AGENTS_TOO_LARGE = "larger than 16 MiB; not refreshed";
inline constexpr std::string_view HOME_UNRESOLVED = "the home folder could not be resolved";
inline constexpr std::string_view INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";
// An AGENTS.md above this size is not read at start-up.
inline constexpr std::uint64_t MAX_AGENTS_FILE_BYTES = 16ull * 1024 * 1024;

// The managed block, from the start marker through the end marker (no final
// newline), and the built-in templates, byte for byte.
extern const std::string_view AGENTS_MANAGED_BLOCK;
extern const std::string_view CLAUDE_TEMPLATE;
extern const std::string_view PROJECT_TEMPLATE;
extern const std::string_view JOURNAL_TEMPLATE;

// What one run did. Paths are full file-system paths.
struct WorkspaceReport {
    std::vector<std::filesystem::path> created;
    std::vector<std::filesystem::path> refreshed;
    std::vector<std::pair<std::filesystem::path, std::string>> left_alone;  // path and reason
};

// The root joined with every non-empty "/"-separated piece of `relative`;
// "." and ".." are not resolved (callers pass fixed relative paths).
[[nodiscard]] std::filesystem::path under(const std::filesystem::path& root, std::string_view relative);

// The new AGENTS.md text for `old_text`: the first marker pair's span
// replaced by the block (everything else byte for byte), or the block
// appended after a blank line when the text has no marker. Fails with
// MARKERS_INCOMPLETE for a start marker without a later end marker, or an
// end marker without a start marker. Pure.
[[nodiscard]] Result<std::string> refreshed_agents_text(std::string_view old_text);

// Ensures the ten items under <home>/TALIX OS in table order and refreshes
// the AGENTS.md block. Fails only when the workspace folder itself can be
// neither found nor created ("could not create <path>: <error>").
[[nodiscard]] Result<WorkspaceReport> ensure_workspace_at(const std::filesystem::path& home);

// Copies the content of `source` into the existing `destination`: folders
// down to four levels below the template, regular files created only when
// absent; links and other entries are skipped. A missing source copies
// nothing. Callers start with depth 0.
[[nodiscard]] Result<void> copy_template(const std::filesystem::path& source, const std::filesystem::path& destination,
                                         unsigned depth);

// The project folder name of a stored source path ("~/..." or absolute)
// that names a folder directly inside <home>/TALIX OS/Projects, or none.
[[nodiscard]] std::optional<std::string> workspace_folder_of(const std::filesystem::path& home,
                                                             std::string_view source_path);

// workspace_folder_of for many source paths of one home folder, with the
// Projects folder's components split once. Immutable; any thread.
class ProjectFolderMatcher {
public:
    explicit ProjectFolderMatcher(const std::filesystem::path& home);
    [[nodiscard]] std::optional<std::string> folder_of(std::string_view source_path) const;

private:
    std::filesystem::path m_home;
    std::vector<std::string> m_base;
};

// HOME when set and not empty, else the home folder the user database gives
// (`user_database_home`, the system's by default), else none.
using UserDatabaseHome = std::function<std::optional<std::string>()>;
[[nodiscard]] std::optional<std::filesystem::path> resolve_home_folder(const UserDatabaseHome& user_database_home);
[[nodiscard]] std::optional<std::string> system_user_database_home();

// The standard-error lines (each ending with a newline) of one run for the
// caller named `context`; empty when nothing was created, refreshed or left
// alone. Runs ensure_workspace_at when a home folder is given.
[[nodiscard]] std::string prepare_workspace_report(std::string_view context,
                                                   const std::optional<std::filesystem::path>& home);

// Creates or refreshes the agents' workspace folder of this user and writes
// the report lines to standard error; `context` ("startup", "account
// activation") names the caller. Never fails.
void ensure_default_workspace(std::string_view context);

}  // namespace talix::workspace
