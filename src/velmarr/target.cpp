#include "velmarr/target.h"

#include "process/lossy_utf8.h"
#include "velmarr/backends/remote.h"
#include "velmarr/state/project_paths.h"

namespace talix::velmarr {

std::optional<std::string> SessionTarget::local_folder() const {
    if (!ssh_address) return path;
    return local_path;
}

Result<SessionTarget> session_target(const SessionRecord& record) {
    const auto& view = record.session;
    SessionTarget target;
    if (!view.source_host) {
        target.path = process::lossy_utf8(TRY(validate_project_path(view.project_path)).native());
        return target;
    }
    target.ssh_address = TRY(validate_velmarr_ssh_target(*view.source_host));
    target.path = TRY(validate_remote_path(view.project_path));
    if (view.local_path) target.local_path = process::lossy_utf8(TRY(validate_project_path(*view.local_path)).native());
    return target;
}

Result<void> validate_target_access(const SessionTarget& target) {
    if (!target.ssh_address) {
        TRY(validate_project_path(target.path));
    } else if (target.local_path) {
        TRY(validate_project_path(*target.local_path));
    }
    return {};
}

}  // namespace talix::velmarr
