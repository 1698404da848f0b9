#include "workspace/files_scope.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "artifacts/file_primitives.h"
#include "artifacts/record.h"

namespace talix::workspace {

Result<artifacts::WorkspaceScope> files_workspace_scope(const std::filesystem::path& workspace_root,
                                                        std::string_view owner_account_ref, bool writable) {
    if (!artifacts::validate_account_ref(owner_account_ref)) return fail(std::string(artifacts::INVALID_ACCOUNT_REF));
    const std::filesystem::path folder = workspace_root / "files" / "accounts" / std::string(owner_account_ref);
    // Each missing level made private; an existing one is taken as it is.
    std::filesystem::path level;
    for (const auto& part : folder) {
        level /= part;
        if (::mkdir(level.c_str(), artifacts::PRIVATE_DIRECTORY_MODE) != 0 && errno != EEXIST) {
            return fail(artifacts::os_error_text(errno));
        }
    }
    artifacts::WorkspaceScope scope{.root = folder, .permissions = {artifacts::WorkspacePermission::Read}};
    if (writable) scope.permissions.insert(artifacts::WorkspacePermission::Write);
    return scope;
}

}  // namespace talix::workspace
