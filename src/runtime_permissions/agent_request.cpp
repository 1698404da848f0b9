#include "runtime_permissions/agent_request.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "runtime_permissions/confirmation.h"

namespace talix::runtime_permissions {
namespace {

using dispatcher::field;
using dispatcher::Presence;
using Reach = ActiveSessionPermissionStatus;

constexpr std::string_view NOT_VERIFIED_REACH =
    "The runtime-owned configuration was not verified, so this route does not claim that a running session changed.";
constexpr std::string_view CLAUDE_REACH =
    "Claude Code was empirically observed reloading this user settings file in an already-running session. File "
    "readback proves the persisted setting, not that a managed, invocation, or subagent-specific override accepted "
    "it. Spawn a new child after the reload; respawn a child that was already running.";
constexpr std::string_view CODEX_FILE_ONLY =
    "Codex config.toml was verified for future threads and new threads in an already-running app-server, but the "
    "running parent was NOT changed by this file write alone. Provide the current parent thread id and an "
    "app-server transport on the same process, then invoke thread/settings/update, or restart the parent. respawn "
    "any child that was already running; fixing the parent fixes children spawned afterwards, not existing ones.";
constexpr std::string_view NO_HANDLE =
    "No Codex parent thread id was supplied, so live thread/settings/update was not attempted.";
constexpr std::string_view NO_TRANSPORT_AUDIT =
    "A Codex parent thread id was supplied, but no app-server transport is registered for the running parent.";
constexpr std::string_view NO_TRANSPORT_REACH =
    "A Codex parent thread id was supplied, but this route has no app-server transport to the running parent, so "
    "thread/settings/update was not attempted.";

std::string resolved_runtime(std::string_view runtime) {
    auto normalised = normalize_runtime(runtime);
    return normalised ? *normalised : std::string(unicode::trim_whitespace(runtime));
}

// A refusal before the service runs: audited with whoAsked trimmed.
AgentRuntimePermissionResponse refuse_early(const std::filesystem::path& audit_folder,
                                            const RuntimePermissionTarget& target,
                                            const AgentRuntimePermissionRequest& request,
                                            RuntimePermissionWriteStatus status, std::string detail,
                                            ActiveSessionPermissionReach reach) {
    const std::string who(unicode::trim_whitespace(request.who_asked));
    RuntimePermissionWrite write;
    write.runtime = resolved_runtime(target.runtime);
    write.requested = request.change;
    write.status = status;
    write.detail = std::move(detail);
    if (who.empty()) {
        write.status = RuntimePermissionWriteStatus::failed;
        write.detail = NO_WHO_SENTENCE;
    }
    write = audit_result(audit_folder, who, target, std::move(write), std::nullopt);
    return {std::move(write), std::move(reach), std::nullopt};
}

// The live-control step of a verified Codex write.
std::pair<ActiveSessionPermissionReach, CodexLiveControlAudit> live_control(
    const AgentRuntimePermissionRequest& request, const RuntimePermissionChange& change,
    const std::shared_ptr<CodexLiveControlTransport>& transport) {
    std::string thread;
    if (request.codex_thread_id) thread = std::string(unicode::trim_whitespace(*request.codex_thread_id));
    CodexLiveControlAudit audit;
    if (thread.empty()) {
        audit.outcome = CodexLiveControlOutcome::not_attempted_no_handle;
        audit.detail = NO_HANDLE;
        return {{Reach::requires_runtime_session_update, fmt::format("{} {}", NO_HANDLE, CODEX_FILE_ONLY)}, audit};
    }
    audit.thread_id = thread;
    if (!transport) {
        audit.outcome = CodexLiveControlOutcome::not_attempted_no_transport;
        audit.requested = codex_live_request_payload(thread, change);
        audit.detail = NO_TRANSPORT_AUDIT;
        return {{Reach::requires_runtime_session_update, fmt::format("{} {}", NO_TRANSPORT_REACH, CODEX_FILE_ONLY)},
                audit};
    }
    auto applied = apply_codex_live_thread_settings(*transport, thread, change);
    if (!applied) {
        audit.outcome = CodexLiveControlOutcome::failed;
        audit.requested = codex_live_request_payload(thread, change);
        audit.detail = applied.error();
        return {{Reach::requires_runtime_session_update,
                 fmt::format("Codex config.toml was verified for future threads, but live thread/settings/update "
                             "failed on parent thread {}: {} The running parent was NOT changed. respawn stuck "
                             "children after a successful live update or restart the parent.",
                             thread, applied.error())},
                audit};
    }
    if (applied->matches)
        return {{Reach::live_control_applied,
                 fmt::format("Codex app-server thread/settings/update was applied and verified on parent thread {}. "
                             "Future children spawned afterwards inherit the changed parent. respawn any child that "
                             "was already running before this update; it was not mutated.",
                             thread)},
                *applied};
    return {{Reach::requires_runtime_session_update,
             fmt::format("Codex config.toml was verified, but live thread/settings/update on parent thread {} did "
                         "not read back the requested settings. {} respawn any child that was already running.",
                         thread, applied->detail)},
            *applied};
}

}  // namespace

const dispatcher::RecordTable& record_table(const AgentRuntimePermissionRequest*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&AgentRuntimePermissionRequest::who_asked>("whoAsked", Presence::required),
        field<&AgentRuntimePermissionRequest::runtime>("runtime", Presence::required),
        field<&AgentRuntimePermissionRequest::change>("change", Presence::required),
        field<&AgentRuntimePermissionRequest::codex_thread_id>("codexThreadId", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"AgentRuntimePermissionRequest", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, AgentRuntimePermissionRequest& out) {
    out = dispatcher::read_or_throw<AgentRuntimePermissionRequest>(value);
}

std::string_view reach_text(ActiveSessionPermissionStatus status) {
    switch (status) {
        case Reach::observed_live_reload: return "observed_live_reload";
        case Reach::live_control_applied: return "live_control_applied";
        case Reach::requires_runtime_session_update: return "requires_runtime_session_update";
        case Reach::not_applied: return "not_applied";
        case Reach::unavailable: return "unavailable";
    }
    return "not_applied";
}

json::Ordered response_json(const AgentRuntimePermissionResponse& response) {
    json::Ordered out = write_json(response.write);
    json::Ordered reach = json::Ordered::object();
    reach["status"] = std::string(reach_text(response.active_session.status));
    reach["detail"] = response.active_session.detail;
    out["activeSession"] = std::move(reach);
    return out;
}

bool widens_permissions(const RuntimePermissionChange& change) {
    if (const auto* claude = std::get_if<ClaudeCodeChange>(&change))
        return claude->default_mode == "bypassPermissions" ||
               claude->skip_dangerous_mode_permission_prompt == std::optional<bool>(true);
    return std::get<CodexChange>(change).sandbox_mode == "danger-full-access";
}

AgentRuntimePermissionResponse operate_runtime_permissions_for_agent_target(
    const std::filesystem::path& audit_folder, const RuntimePermissionTarget& target,
    const AgentRuntimePermissionRequest& request, const std::shared_ptr<CodexLiveControlTransport>& transport,
    bool user_confirmed) {
    const auto runtime = normalize_runtime(request.runtime);
    if (!runtime)
        return refuse_early(audit_folder, target, request, RuntimePermissionWriteStatus::unavailable,
                            std::string(NO_WRITER_SENTENCE),
                            {Reach::unavailable, "This runtime has no writable permission surface implemented by TALIX OS."});

    const ActiveSessionPermissionReach unchanged{
        Reach::not_applied, "The runtime-owned configuration was not changed, so no running session was changed."};
    if (!request.change.is_object())
        return refuse_early(audit_folder, target, request, RuntimePermissionWriteStatus::failed,
                            "The runtime permission change must be a JSON object.", unchanged);
    json::Value tagged = request.change;
    tagged["runtime"] = *runtime;
    auto change = decode_change(tagged);
    if (!change)
        return refuse_early(audit_folder, target, request, RuntimePermissionWriteStatus::failed,
                            fmt::format("The runtime permission change is invalid: {}", change.error()), unchanged);

    // An agent may not widen its own reach: such a change is held until the
    // user confirms it. Requests the service refuses anyway (no asker, a
    // mismatched runtime, an unsupported value) are left to its sentences.
    const bool would_write = !unicode::trim_whitespace(request.who_asked).empty() &&
                             change_runtime(*change) == resolved_runtime(target.runtime) &&
                             !check_change_values(*change);
    if (!user_confirmed && would_write && widens_permissions(*change)) {
        RuntimePermissionWrite write;
        write.runtime = std::string(change_runtime(*change));
        write.requested = change_json(*change);
        write.detail = WIDENING_SENTENCE;
        write = audit_result(audit_folder, request.who_asked, target, std::move(write), std::nullopt);
        AgentRuntimePermissionResponse response{std::move(write), unchanged, std::nullopt};
        // Only a request that was audited can be confirmed.
        if (response.write.audit_path)
            response.pending_confirmation = issue_permission_confirmation(request, response.write.requested,
                                                                          std::chrono::steady_clock::now());
        return response;
    }

    RuntimePermissionWrite write = write_core(request.who_asked, target, *change);
    ActiveSessionPermissionReach reach;
    std::optional<CodexLiveControlAudit> live;
    switch (write.status) {
        case RuntimePermissionWriteStatus::unavailable:
            reach = {Reach::unavailable, std::string(NOT_VERIFIED_REACH)};
            break;
        case RuntimePermissionWriteStatus::failed:
            reach = {Reach::not_applied, std::string(NOT_VERIFIED_REACH)};
            break;
        case RuntimePermissionWriteStatus::verified:
            if (std::holds_alternative<ClaudeCodeChange>(*change)) {
                reach = {Reach::observed_live_reload, std::string(CLAUDE_REACH)};
            } else {
                auto [codex_reach, audit] = live_control(request, *change, transport);
                reach = std::move(codex_reach);
                live = std::move(audit);
            }
            break;
    }
    write = audit_result(audit_folder, request.who_asked, target, std::move(write), live);
    return {std::move(write), std::move(reach), std::nullopt};
}

}  // namespace talix::runtime_permissions
