// The body of the agent command operate_runtime_permissions_for_agent for a
// resolved target: have the service write and verify the change, say how far
// a running session is reached, try the live Codex update where one could
// apply, and audit the request. A change that widens what an agent may do
// unasked (Codex "danger-full-access", Claude Code "bypassPermissions" or
// skipping its dangerous-mode prompt) is written only after the user
// confirmed that exact change (confirmation.h). Any thread; it blocks on the
// write lock and on file I/O outside the workspace.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "runtime_permissions/live_update.h"
#include "runtime_permissions/service.h"

namespace talix::runtime_permissions {

inline constexpr std::string_view WIDENING_SENTENCE =
    "This change would let the agent runtime act without asking the user, so TALIX OS wrote nothing; the user must "
    "confirm this exact change in TALIX OS first.";

struct AgentRuntimePermissionRequest {
    std::string who_asked;
    std::string runtime;
    json::Value change;
    std::optional<std::string> codex_thread_id;
};
const dispatcher::RecordTable& record_table(const AgentRuntimePermissionRequest*);
void from_json(const json::Value& value, AgentRuntimePermissionRequest& out);

enum class ActiveSessionPermissionStatus {
    observed_live_reload,
    live_control_applied,
    requires_runtime_session_update,
    not_applied,
    unavailable,
};
std::string_view reach_text(ActiveSessionPermissionStatus status);

struct ActiveSessionPermissionReach {
    ActiveSessionPermissionStatus status = ActiveSessionPermissionStatus::not_applied;
    std::string detail;
};

struct AgentRuntimePermissionResponse {
    RuntimePermissionWrite write;
    ActiveSessionPermissionReach active_session;
    // Set when the change waits for the user's confirmation; kept out of the
    // answer the agent gets (the agent must not be able to confirm it).
    std::optional<std::string> pending_confirmation;
};

// runtime, status, requested, readback, matches, detail, auditPath,
// activeSession {status, detail}.
json::Ordered response_json(const AgentRuntimePermissionResponse& response);

// Whether applying the change would widen what the runtime does unasked.
bool widens_permissions(const RuntimePermissionChange& change);

// The whole flow for a resolved target. `user_confirmed` is set only by the
// confirmation of a pending widening change. Never fails.
AgentRuntimePermissionResponse operate_runtime_permissions_for_agent_target(
    const std::filesystem::path& audit_folder, const RuntimePermissionTarget& target,
    const AgentRuntimePermissionRequest& request, const std::shared_ptr<CodexLiveControlTransport>& transport,
    bool user_confirmed = false);

}  // namespace talix::runtime_permissions
