#include "runtime_permissions/commands/command_table.h"

#include "runtime_permissions/commands/request_log.h"
#include "runtime_permissions/confirmation.h"

#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::runtime_permissions::commands {

namespace {

Result<std::filesystem::path> audit_folder() {
    auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(root));
    root = TRY(workspace::workspace_root());
    return root / "receipts" / "runtime-permissions";
}

void announce(dispatcher::AppHandle* app) {
    if (app) app->emit(REQUESTS_CHANGED_EVENT, json::Ordered::object());
}

}  // namespace

Result<json::Ordered> operate_runtime_permissions_for_agent(const AgentRuntimePermissionRequest& request,
                                                            dispatcher::AppHandle* app) {
    const auto folder = TRY(audit_folder());
    const RuntimePermissionRead resolved = user_target(request.runtime);
    const RuntimePermissionTarget target{resolved.runtime, resolved.config_path};
    const AgentRuntimePermissionResponse response =
        operate_runtime_permissions_for_agent_target(folder, target, request, codex_live_transport());
    json::Ordered answer = response_json(response);
    log_permission_request(request.who_asked, answer, response.pending_confirmation);
    announce(app);
    return answer;
}

Result<json::Ordered> read_runtime_permission_requests() {
    return permission_requests_json(std::chrono::steady_clock::now());
}

Result<json::Ordered> confirm_runtime_permission_change(const std::string& confirmation_id,
                                                        dispatcher::AppHandle* app) {
    const auto folder = TRY(audit_folder());
    const AgentRuntimePermissionResponse response =
        TRY(confirm_permission_change(folder, confirmation_id, std::chrono::steady_clock::now()));
    json::Ordered answer = response_json(response);
    settle_permission_confirmation(confirmation_id, ConfirmationState::confirmed, answer);
    announce(app);
    return answer;
}

Result<json::Ordered> decline_runtime_permission_change(const std::string& confirmation_id,
                                                        dispatcher::AppHandle* app) {
    if (!decline_permission_change(confirmation_id))
        return fail(std::string(UNKNOWN_CONFIRMATION_SENTENCE));
    settle_permission_confirmation(confirmation_id, ConfirmationState::declined, std::nullopt);
    announce(app);
    json::Ordered answer = json::Ordered::object();
    answer["declined"] = true;
    return answer;
}

namespace {

Result<json::Ordered> operate_command(const AgentRuntimePermissionRequest& request,
                                      std::shared_ptr<dispatcher::AppHandle> app) {
    return operate_runtime_permissions_for_agent(request, app.get());
}
Result<json::Ordered> confirm_command(const std::string& confirmation_id, std::shared_ptr<dispatcher::AppHandle> app) {
    return confirm_runtime_permission_change(confirmation_id, app.get());
}
Result<json::Ordered> decline_command(const std::string& confirmation_id, std::shared_ptr<dispatcher::AppHandle> app) {
    return decline_runtime_permission_change(confirmation_id, app.get());
}

}  // namespace

dispatcher::CommandTable command_table() {
    using dispatcher::app;
    using dispatcher::arg;
    using dispatcher::command;
    dispatcher::CommandTable table;
    table.push_back(command<&operate_command>("operate_runtime_permissions_for_agent", dispatcher::on_lane(LANE),
                                              arg<AgentRuntimePermissionRequest>("request"), app()));
    // The user's side: reading the cards never waits behind a write.
    table.push_back(command<&read_runtime_permission_requests>("read_runtime_permission_requests"));
    table.push_back(command<&confirm_command>("confirm_runtime_permission_change", dispatcher::on_lane(LANE),
                                              arg<std::string>("confirmationId"), app()));
    table.push_back(command<&decline_command>("decline_runtime_permission_change",
                                              arg<std::string>("confirmationId"), app()));
    return table;
}

}  // namespace talix::runtime_permissions::commands
