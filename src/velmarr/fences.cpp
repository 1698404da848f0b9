#include "velmarr/fences.h"

#include <algorithm>

#include "ondova/velmarr_bridge/terminal_results.h"
#include "velmarr/owned_process.h"
#include "velmarr/runtime_inner.h"

namespace talix::velmarr {

Result<void> register_continuity_cancellation_fence(VelmarrRuntime& runtime, const ContinuityRunIdentity& identity) {
    auto& inner = runtime.inner();
    auto gate = TRY(inner.submission_gate.lock(SUBMISSION_GATE_POISONED));
    return inner.continuity_fences.with_locked(FENCE_POISONED, [&](auto& fences) { fences.insert(identity); });
}

void release_continuity_cancellation_fence(VelmarrRuntime& runtime, const ContinuityRunIdentity& identity) {
    auto& inner = runtime.inner();
    auto gate = inner.submission_gate.lock(SUBMISSION_GATE_POISONED);
    if (!gate) return;
    (void)inner.continuity_fences.with_locked(FENCE_POISONED, [&](auto& fences) { fences.erase(identity); });
}

Result<bool> continuity_cancellation_is_fenced(VelmarrRuntime& runtime, const ContinuityRunIdentity& identity) {
    return runtime.inner().continuity_fences.with_locked(
        FENCE_POISONED, [&](auto& fences) { return fences.contains(identity); });
}

namespace {

// Takes the fenced request out of the session's queue and out of the batch
// in flight: a stopped run gives its batch back to the queue, and a fenced
// request must not start again from there. True when a turn was removed.
bool drop_fenced_turns(SessionRecord& record, const std::string& request_id) {
    auto fenced = [&](const QueuedTurn& turn) { return turn.request_id == request_id; };
    const auto removed =
        std::erase_if(record.inflight_queued_batch, fenced) + std::erase_if(record.pending_turns, fenced);
    record.session.queued_count = record.pending_turns.size();
    return removed > 0;
}

// The queue step of a fenced request no run carries: a waiting copy of it
// (a deferred turn) leaves the queue, nothing else changes.
Result<void> drop_waiting_fenced_request(VelmarrRuntime& runtime, const ContinuityRunIdentity& identity) {
    auto& inner = runtime.inner();
    return inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        auto found = store.sessions.find(identity.session_id);
        if (found == store.sessions.end() || found->second.owner_account_ref != identity.owner_account_ref) return {};
        VelmarrStore backup = store;
        if (!drop_fenced_turns(store.sessions.at(identity.session_id), identity.request_id)) return {};
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            store = std::move(backup);
            return written;
        }
        return {};
    });
}

}  // namespace

Result<bool> cancel_registered_continuity_run_exact(VelmarrRuntime& runtime, const ContinuityRunIdentity& identity) {
    auto& inner = runtime.inner();
    if (!TRY(continuity_cancellation_is_fenced(runtime, identity))) return fail(std::string(NOT_FENCED));
    std::optional<ActiveRun> run;
    TRY(inner.active_runs.with_locked(PROCESS_LOCK_POISONED, [&](auto& runs) {
        auto found = runs.find(identity.session_id);
        if (found == runs.end() || found->second.owner_account_ref != identity.owner_account_ref) return;
        const auto& ids = found->second.request_ids;
        if (std::find(ids.begin(), ids.end(), identity.request_id) == ids.end()) return;
        run = found->second;
    }));
    if (!run) {
        TRY(drop_waiting_fenced_request(runtime, identity));
        return true;
    }
    TRY(run->launch->request_cancellation(*run->cancel));
    auto owned = TRY(run->launch->wait_for_owned_or_exited(STOP_CONFIRMATION));
    if (owned) TRY(owned->terminate_and_confirm(STOP_CONFIRMATION));

    TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        auto found = store.sessions.find(identity.session_id);
        if (found == store.sessions.end() || found->second.owner_account_ref != identity.owner_account_ref) {
            return fail(std::string(FENCED_SESSION_MISMATCH));
        }
        VelmarrStore backup = store;
        SessionRecord& live = found->second;
        // The rest of the stopped batch goes back to the queue as after any
        // interrupt; the fenced request does not.
        bool changed = drop_fenced_turns(live, identity.request_id);
        if (live.session.status == "working" || live.session.status == "switching") {
            const std::uint64_t running = running_background_job_count(live);
            live.session.status = running > 0 ? "resting" : "idle";
            live.session.pending_model_id.reset();
            live.session.last_line = running > 0 ? resting_text(running) : std::string(REVOCATION_STOP);
            json::Value event = json::Value::object();
            event["kind"] = "turn_done";
            event["outcome"] = "interrupted";
            event["summary"] = std::string(REVOCATION_STOP);
            event["resting"] = running > 0;
            (void)push_event(live, std::move(event));
            changed = true;
        }
        if (!changed) return {};
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            store = std::move(backup);
            return written;
        }
        return {};
    }));
    runtime.remove_run_control(identity.session_id, run->cancel);
    return false;
}

std::optional<VelmarrTerminalResult> terminal_result_for_request(VelmarrRuntime& runtime,
                                                                 const ContinuityRunIdentity& identity,
                                                                 RuntimeKind kind, std::string_view model_id) {
    auto read = runtime.inner().state->with_locked([&](VelmarrStore& store) -> std::optional<VelmarrTerminalResult> {
        auto found = store.sessions.find(identity.session_id);
        if (found == store.sessions.end() || found->second.owner_account_ref != identity.owner_account_ref) {
            return std::nullopt;
        }
        const auto& events = found->second.events;
        auto text_of = [](const json::Value& event, const char* key) -> std::optional<std::string> {
            if (!event.is_object() || !event.contains(key) || !event[key].is_string()) return std::nullopt;
            return event[key].get<std::string>();
        };
        std::optional<std::size_t> asked;
        for (std::size_t i = events.size(); i-- > 0;) {
            if (text_of(events[i], "kind") == "user_message" && text_of(events[i], "requestId") == identity.request_id) {
                asked = i;
                break;
            }
        }
        if (!asked) return std::nullopt;
        std::optional<std::size_t> done;
        for (std::size_t i = *asked + 1; i < events.size(); ++i) {
            if (text_of(events[i], "kind") == "turn_done") {
                done = i;
                break;
            }
        }
        if (!done) return std::nullopt;
        VelmarrTerminalResult result;
        result.request_id = identity.request_id;
        result.session_id = identity.session_id;
        result.runtime_id = "runtime.velmarr." + std::string(runtime_id(kind));
        result.model_id = std::string(model_id);
        result.outcome = text_of(events[*done], "outcome").value_or("error");
        result.summary = text_of(events[*done], "summary")
                             .value_or(result.outcome == "ok" ? "Turn complete" : "Velmarr turn failed");
        for (std::size_t i = *done; i-- > *asked + 1;) {
            const auto& event = events[i];
            if (text_of(event, "kind") != "assistant_text") continue;
            if (event.contains("streaming") && event["streaming"].is_boolean() && event["streaming"].get<bool>()) {
                continue;
            }
            const auto text = text_of(event, "text");
            if (text && !trim_ascii(*text).empty()) result.final_text = *text;
            break;
        }
        return result;
    });
    return read ? std::move(*read) : std::nullopt;
}

Result<std::optional<VelmarrTerminalResult>> recover_continuity_terminal_for_request(
    VelmarrRuntime& runtime, const ContinuityRunIdentity& identity, std::string_view stored_runtime_id,
    std::string_view stored_model_id) {
    const auto kind = runtime_for_model(stored_model_id);
    if (!kind) return fail("Velmarr continuity row has an unknown local model seat");
    if (stored_runtime_id != "runtime.velmarr." + std::string(runtime_id(*kind))) {
        return fail("Velmarr continuity row runtime does not match its local model seat");
    }
    // A turn the restart cut off is ended too: its request id stays in the
    // session, so submitting it again would be dropped and nothing would end
    // it.
    return terminal_result_for_request(runtime, identity, *kind, stored_model_id);
}

RunTerminalReport::~RunTerminalReport() {
    std::vector<VelmarrTerminalResult> results;
    for (const auto& request_id : m_requests) {
        if (request_id.empty()) continue;
        if (auto result =
                terminal_result_for_request(m_runtime, ContinuityRunIdentity{m_owner, m_session, request_id}, m_kind,
                                            m_model)) {
            results.push_back(std::move(*result));
        }
    }
    if (!results.empty()) ondova::velmarr_bridge::observe_velmarr_terminal_result(results);
}

}  // namespace talix::velmarr
