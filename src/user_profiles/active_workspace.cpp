#include "user_profiles/active_workspace.h"

namespace talix::user_profiles {

Result<std::filesystem::path> active_workspace_root(const std::filesystem::path& install_root) {
    return install_root;
}

}  // namespace talix::user_profiles
