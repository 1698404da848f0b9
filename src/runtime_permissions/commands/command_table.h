// The runtime permission commands: operate_runtime_permissions_for_agent,
// through which an agent asks for a change of Claude Code's or Codex's
// permission settings. It resolves the workspace's audit folder and the
// runtime's user-level settings file and runs the agent request
// (agent_request.h). It runs in its own dispatcher lane, since it fsyncs
// outside the workspace; the permission write lock serialises the files.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/command.h"
#include "runtime_permissions/agent_request.h"

namespace talix::runtime_permissions::commands {

// The lane of the permission writes: the tools' settings files are one
// resource.
inline constexpr std::string_view LANE = "runtime-permissions";

// Emitted (empty payload) whenever a request card is added or settled.
inline constexpr std::string_view REQUESTS_CHANGED_EVENT = "runtime-permissions://requests-changed";

// The workspace's receipts/runtime-permissions as audit folder, the runtime's
// user-level file as target; a workspace failure is the command's error. The
// answer is logged as a card for the user (request_log.h); `app`, when set,
// hears that it was.
[[nodiscard]] Result<json::Ordered> operate_runtime_permissions_for_agent(const AgentRuntimePermissionRequest& request,
                                                                          dispatcher::AppHandle* app = nullptr);

// The user's side of the cards. These are commands of the interface only: the
// agent's answer never carries a confirmation id, so an agent cannot confirm
// its own widening change.
[[nodiscard]] Result<json::Ordered> read_runtime_permission_requests();
[[nodiscard]] Result<json::Ordered> confirm_runtime_permission_change(const std::string& confirmation_id,
                                                                      dispatcher::AppHandle* app = nullptr);
[[nodiscard]] Result<json::Ordered> decline_runtime_permission_change(const std::string& confirmation_id,
                                                                      dispatcher::AppHandle* app = nullptr);

dispatcher::CommandTable command_table();

}  // namespace talix::runtime_permissions::commands
