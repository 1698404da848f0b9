// The folders directly under the workspace root and the path rules applied
// around it: whether a vault path lies under a root (pure text), and which
// folder paths from the interface may be used for folder shell actions
// (canonical, inside the workspace). Stateless; any thread.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::workspace {

// The eleven workspace folders, in creation order (also the order the state
// document lists them).
inline constexpr std::array<std::string_view, 11> WORKSPACE_FOLDERS = {
    "registry", "agents", "projects", "vault",    "files",  "skills",
    "memory",   "actions", "receipts", "artwork", "system",
};

// Creates every workspace folder under `root` in order, with missing parents
// (0777 before the umask), so the root itself is created when missing.
// Existing folders are left as they are. Fails with the OS error text.
[[nodiscard]] Result<void> create_workspace_folders(const std::filesystem::path& root);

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
