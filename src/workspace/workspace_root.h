// Where the workspace folder is: TALIX_OS_WORKSPACE_ROOT when set, otherwise
// the active local profile's folder under the install root. The variable is
// read at every call; the profile is chosen once per process (see
// user_profiles/active_workspace.h). Any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace talix::workspace {

inline constexpr const char* WORKSPACE_ROOT_VARIABLE = "TALIX_OS_WORKSPACE_ROOT";

// <data directory>/com.corvantis.zirivuv/TALIX_OS, where the data directory is
// $XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share.
// Creates nothing. Fails with "Unable to resolve application data directory".
[[nodiscard]] Result<std::filesystem::path> install_root();

// TALIX_OS_WORKSPACE_ROOT trimmed of white space, used unchanged (not made
// absolute, not checked, not created) when valid UTF-8 and not blank;
// otherwise the active profile's workspace <install root>/users/<profile id>
// (created with the profile registry on first use), whose errors are passed
// on unchanged.
[[nodiscard]] Result<std::filesystem::path> workspace_root();

// The same folder without creating anything (no registry, no profile
// folder), for start-up work that runs before the keyring is known to work.
[[nodiscard]] Result<std::filesystem::path> workspace_root_read_only();

}  // namespace talix::workspace
