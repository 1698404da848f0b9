#include "runtime_permissions/commands/command_table.h"

#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::runtime_permissions::commands {

Result<json::Ordered> operate_runtime_permissions_for_agent(const AgentRuntimePermissionRequest& request) {
    auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(root));
    root = TRY(workspace::workspace_root());
    const auto audit_folder = root / "receipts" / "runtime-permissions";
    const RuntimePermissionRead resolved = user_target(request.runtime);
    const RuntimePermissionTarget target{resolved.runtime, resolved.config_path};
    return response_json(
        operate_runtime_permissions_for_agent_target(audit_folder, target, request, codex_live_transport()));
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    dispatcher::CommandTable table;
    table.push_back(command<&operate_runtime_permissions_for_agent>(
        "operate_runtime_permissions_for_agent", dispatcher::on_lane(LANE), arg<AgentRuntimePermissionRequest>("request")));
    return table;
}

}  // namespace talix::runtime_permissions::commands
