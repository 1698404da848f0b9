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

VelmarrStateAccess::Opener production_state_opener(
    std::function<std::shared_ptr<memory::commands::MemoryCommandState>()> memory,
    std::function<Result<std::filesystem::path>()> workspace_root) {
    return [memory = std::move(memory), workspace_root = std::move(workspace_root)]() -> Result<VelmarrStateParts> {
        auto state = memory();
        if (!state) return fail("Velmarr state is not available until TALIX OS has started.");
        const auto root = TRY(workspace_root());
        auto paths = StatePaths::under_workspace(root);
        auto store = TRY(start_state_store(paths, StartupRepair{}));
        return VelmarrStateParts{std::move(state), std::shared_ptr<StateStore>(std::move(store)), std::move(paths)};
    };
}

}  // namespace talix::velmarr::commands
