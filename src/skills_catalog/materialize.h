// Installs the active approved version of a skill into a coding-agent tool's
// skill folder (~/.claude/skills, ~/.agents/skills), records what it wrote in
// skill_installations, and takes such a copy away again. A copy that differs
// from the record, or holds anything the catalog did not write, is never
// overwritten or deleted: the caller gets a conflict report instead, with a
// three-way preview of each changed file. A sensitive skill is never written.
//
// A copy is staged in ".talix-stage-<uuid>" and swapped in by renames, with
// the old copy moved aside to ".talix-previous-<uuid>"; removal moves the copy
// to ".talix-removal-<uuid>" first. Folder digests taken before staging,
// before the swap and after it catch edits made while the operation runs.
//
// Folders the installation creates are 0700 and the files it writes 0600
// (a skill may hold its owner's credentials); folders that exist keep their
// modes.
//
// Concurrency: materialize and rollback hold the per-skill lock file
// ".talix-install-<id>.lock" of the skills root (flock(2), so it excludes
// other processes and other threads of this process alike, without a
// time-out) from before they read the installation row until their answer is
// complete, and remove it as they let it go. Statements run one by one on the caller's connection; no
// transaction spans the operation. Blocking; caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "skills_catalog/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::skills_catalog::materialize {

inline constexpr std::string_view THIS_MACHINE = "machine-this-computer";
inline constexpr std::string_view WITHHELD_REASON = "marked sensitive; never installed for agents";
inline constexpr std::string_view MCP_ONLY_REASON = "native skill root and parser are unverified";
inline constexpr std::string_view CHANGED_DURING_INSTALL = "local files changed during install";
inline constexpr std::string_view CHANGED_DURING_REMOVAL = "local files changed during removal";
inline constexpr std::size_t PREVIEW_SCALARS = 8192;

struct RuntimeTarget {
    std::string runtime;
    std::string machine;
    std::optional<std::filesystem::path> root;  // none: the tool has no skill folder

    // "claude" -> ~/.claude/skills, "codex" -> ~/.agents/skills, "grok",
    // "cursor" and "dizido" -> no folder; anything else "unsupported_runtime".
    // The home folder comes first: "runtime_home_unavailable" without one.
    [[nodiscard]] static Result<RuntimeTarget> discover(std::string_view runtime);
};

// Fails with "install_symlink_root" when any existing leading part of `root`
// (from "/" on) is itself a symbolic link; a dangling link passes.
[[nodiscard]] Result<void> checked_root(const std::filesystem::path& root);

// The held per-skill lock; dropping it (or release()) removes the lock file
// and then lets the lock go.
class InstallLock {
public:
    InstallLock() = default;
    InstallLock(UniqueFd fd, std::filesystem::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

    void release();

private:
    UniqueFd m_fd;
    std::filesystem::path m_path;
};

// Creates the root when missing (each missing folder 0700) and takes its
// lock file of `skill_id` (0600), holding an exclusive flock (waiting as long
// as it takes; a file removed by the holder before is opened anew).
[[nodiscard]] Result<InstallLock> install_lock(const std::filesystem::path& root, std::string_view skill_id);

// SHA-256 of the sorted [relative path, mark] pairs of the whole tree (mark:
// the file's SHA-256, "dir", "symlink" or "other"; links not followed).
[[nodiscard]] Result<std::string> directory_digest(const std::filesystem::path& folder);

// One entry per recorded file present in `folder`: {"path","currentHash"} or
// {"path","reason":"non_regular_file"}.
[[nodiscard]] Result<json::Value> current_files(const std::filesystem::path& folder,
                                                const std::vector<ManifestFile>& files);

// True when the folder holds a link, or a non-folder entry no recorded file names.
[[nodiscard]] Result<bool> has_unmanaged(const std::filesystem::path& folder, const std::vector<ManifestFile>& files);

[[nodiscard]] Result<json::Value> materialize(storage::Connection& db, std::string_view owner,
                                              std::string_view skill_id, const RuntimeTarget& target);

[[nodiscard]] Result<json::Value> rollback(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                           const RuntimeTarget& target, std::string_view actor);

// The path as text, invalid byte sequences replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// Test builds only (the failpoint variant of this library): steps at which a
// test may stop the process or change the folders ("skills_catalog.install_staged",
// "skills_catalog.install_moved_aside", "skills_catalog.install_swapped",
// "skills_catalog.install_recorded"). The hook is set before any install runs.
void materialize_failpoint(std::string_view name);
void set_materialize_failpoint_hook(void (*hook)(std::string_view name));

}  // namespace talix::skills_catalog::materialize

namespace talix::skills_catalog {

// Installs the skill into every runtime that holds a local publisher grant
// whose node agent key is still active on this computer, one after another:
// [{"outcome": report or {"error","status":"error"}, "runtime"}].
[[nodiscard]] Result<json::Value> materialize_connected(storage::Connection& db, std::string_view owner,
                                                        std::string_view skill_id);

}  // namespace talix::skills_catalog
