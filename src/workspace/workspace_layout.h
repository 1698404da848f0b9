// The folders directly under the workspace root and the path rules applied
// around it: whether a vault path lies under a root (pure text), and which
// folder paths from the interface may be used for folder shell actions
// (canonical, inside the workspace). Stateless; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::workspace {

// The eleven workspace folders, in creation order (also the order the state
// document lists them).
inline constexpr std::array<std::string_view, 11> WORKSPACE_FOLDERS = {
    "registry", "agents", "projects", "vault",    "files",  "skills",
    "memory",   "actions", "receipts", "artwork", "system",
};

// Creates every workspace folder under `root` in order, so the root itself is
// created when missing (its own missing parents 0777 before the umask). The
// root and the eleven folders are owner-only (0700), and existing ones lose
// their group and other bits: the workspace is the user's alone. Fails with
// the OS error text.
[[nodiscard]] Result<void> create_workspace_folders(const std::filesystem::path& root);

// At most this many entries are visited by one repair.
inline constexpr std::size_t REPAIR_WALK_LIMIT = 500000;

struct WorkspaceFileRepair {
    std::size_t tightened = 0;                  // entries that lost group or other bits
    std::vector<std::filesystem::path> removed;  // temporary files of a write that never finished
    bool complete = false;                       // every entry was visited (no limit met, no error)
};

// For start-up, while no other writer of ours can be at work: walks the root
// and everything below it that this user owns, removes the temporary files
// an atomic replacement leaves when the process ends between its write and
// its rename (".<name>.tmp-<16 hex digits>"), and takes the group, other,
// set-id and sticky bits off everything else, as earlier versions left
// databases, their logs and snapshots readable by other local users.
// Symbolic links are neither changed nor followed. Failures are skipped (the
// next start tries again).
WorkspaceFileRepair repair_workspace_files(const std::filesystem::path& root);

// The version of the start-up file repair, raised by a version that has more
// to repair, so that its first start walks the workspace again.
inline constexpr std::string_view FILE_REPAIR_VERSION = "1";

// <root>/system/file-repair-version: the version of the last repair that
// visited every entry.
std::filesystem::path file_repair_marker(const std::filesystem::path& root);

// repair_workspace_files once per repair version: the walk runs only when
// the marker does not hold FILE_REPAIR_VERSION (missing, older, unreadable or
// not a regular file), and a walk that visited every entry records it (an
// atomic owner-only write). What this program creates since is owner-only
// from its creation, so a start with the marker in place does not walk the
// tree. None when the walk was skipped.
std::optional<WorkspaceFileRepair> repair_workspace_files_once(const std::filesystem::path& root);

// Vault path normalisation: white space trimmed, trailing '/' then trailing
// '\' removed, every '\' turned into '/'.
std::string normalize_memory_path(std::string_view path);

// True when `path` equals `root` or lies below it after normalisation; a
// byte-wise, case-sensitive text comparison that touches no file system.
bool path_is_under_root(std::string_view path, std::string_view root);

// The canonical form of `folder` (trimmed, absolute, symbolic links resolved)
// when it is the canonical workspace root or lies below it, compared
// component by component; otherwise a sentence for the user.
[[nodiscard]] Result<std::filesystem::path> validate_workspace_path_under(const std::filesystem::path& root,
                                                                          std::string_view folder);

}  // namespace talix::workspace
