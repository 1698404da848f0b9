#include "velmarr/state/commands/access.h"

#include "velmarr/state/startup.h"

namespace talix::velmarr::commands {

std::shared_ptr<VelmarrStateAccess> VelmarrStateAccess::over(VelmarrStateParts parts, ActiveRunCheck has_active_run) {
    auto access = std::make_shared<VelmarrStateAccess>(Opener{}, std::move(has_active_run));
    access->m_parts = std::move(parts);
    return access;
}

Result<VelmarrStateParts> VelmarrStateAccess::parts() {
    std::lock_guard lock(m_mutex);
    if (!m_parts) {
        if (!m_opener) return fail("Velmarr state is not available.");
        m_parts = TRY(m_opener());
    }
    return *m_parts;
}

bool VelmarrStateAccess::has_active_run(std::string_view session_id) const {
    return m_has_active_run && m_has_active_run(session_id);
}

}  // namespace talix::velmarr::commands
