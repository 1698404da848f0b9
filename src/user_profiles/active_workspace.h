// Which local user profile's workspace is active under the install root.
// Local profiles are not built yet: there is one workspace, the install root
// itself. Any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace talix::user_profiles {

// The active profile's workspace folder under `install_root`. With no
// profiles yet this is `install_root` unchanged; nothing is created.
[[nodiscard]] Result<std::filesystem::path> active_workspace_root(const std::filesystem::path& install_root);

}  // namespace talix::user_profiles
