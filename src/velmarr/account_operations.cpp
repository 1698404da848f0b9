#include "velmarr/account_operations.h"

#include <algorithm>

#include "memory/commands/lease.h"
#include "memory/commands/state.h"
#include "velmarr/backends/connections.h"
#include "velmarr/backends/native_skills.h"
#include "velmarr/governor.h"
#include "velmarr/jobs.h"
#include "velmarr/pressure.h"
#include "velmarr/restart.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/frame.h"
#include "velmarr/submission.h"
#include "velmarr/target.h"
#include "velmarr/turn.h"

namespace talix::velmarr {

namespace {

constexpr std::string_view NOT_SIGNED_IN = "Sign in to TALIX OS before using Velmarr.";
constexpr RuntimeKind STATUS_KINDS[] = {RuntimeKind::ClaudeCode, RuntimeKind::Codex, RuntimeKind::GrokCli};

// Runs body(store, owner) in the store-step frame of the runtime's memory
// state and store.
template <class F>
auto store_step(VelmarrRuntime& runtime, F&& body) -> std::invoke_result_t<F&, VelmarrStore&, const std::string&> {
    using Out = std::invoke_result_t<F&, VelmarrStore&, const std::string&>;
    auto& inner = runtime.inner();
    if (!inner.memory) return Out(fail(std::string(NOT_SIGNED_IN)));
    return with_store_step(*inner.memory, *inner.state, std::forward<F>(body));
}

std::size_t pending_count(VelmarrRuntime& runtime, std::string_view owner, std::string_view session_id) {
    auto count = runtime.inner().state->with_locked([&](VelmarrStore& store) -> Result<std::size_t> {
        const SessionRecord* record = TRY(owned_session(store, session_id, owner));
        return record->pending_turns.size();
    });
    return count ? *count : 0;
}

}  // namespace

Result<std::string> active_owner(VelmarrRuntime& runtime) {
    auto& inner = runtime.inner();
    if (!inner.memory) return fail(std::string(NOT_SIGNED_IN));
    return memory::commands::with_account_lease(*inner.memory, [](memory::commands::MemoryAccountLease& lease)
                                                    -> Result<std::string> { return lease.session().account_ref; });
}

Result<VelmarrSubmissionResult> submit_turn_for_active_account(VelmarrRuntime& runtime, std::string_view session_id,
                                                               std::string_view text,
                                                               const std::vector<VelmarrAttachment>& attachments,
                                                               std::string_view disposition,
                                                               std::string_view request_id) {
    const std::string owner = TRY(active_owner(runtime));
    return submit_turn(runtime, owner, session_id, text, attachments, disposition, request_id);
}

Result<void> send_turn_for_active_account(VelmarrRuntime& runtime, std::string_view session_id, std::string_view text,
                                          const std::vector<VelmarrAttachment>& attachments) {
    TRY(submit_turn_for_active_account(runtime, session_id, text, attachments, "queue", new_uuid()));
    return {};
}

Result<VelmarrSubmissionResult> steer_queued_turn_for_active_account(VelmarrRuntime& runtime,
                                                                     std::string_view session_id,
                                                                     std::string_view request_id_text) {
    const std::string request_id(trim_ascii(request_id_text));
    TRY(validate_queued_turn_request_id(request_id));
    auto& inner = runtime.inner();
    const ResourceAdmission verdict = inner.governor->admission(ResourceDemand::Run);
    auto gate = TRY(inner.submission_gate.lock(SUBMISSION_GATE_POISONED));

    struct Read {
        std::string owner;
        QueuedTurn turn;
        std::string status;
        CodingSession session;
        SessionTarget target;
    };
    const Read read = TRY(store_step(runtime, [&](VelmarrStore& store, const std::string& owner) -> Result<Read> {
        const SessionRecord* record = TRY(owned_session(store, session_id, owner));
        const auto found = std::find_if(record->pending_turns.begin(), record->pending_turns.end(),
                                        [&](const QueuedTurn& t) { return t.request_id == request_id; });
        if (found == record->pending_turns.end()) return fail("The queued Velmarr turn is no longer pending.");
        auto current_target = TRY(session_target(*record));
        return Read{owner, *found, record->session.status, record->session, std::move(current_target)};
    }));
    if (read.status == "switching") return fail("Velmarr is switching models; steer again when the switch finishes.");

    if (verdict.verdict == ResourceAdmission::Verdict::Defer) {
        const std::size_t pending = TRY(store_step(
            runtime, [&](VelmarrStore& store, const std::string& owner) -> Result<std::size_t> {
                return change_with_snapshot(inner.state->state_file(), store, [&](VelmarrStore& s) -> Result<std::size_t> {
                    SessionRecord* record = TRY(owned_session_mut(s, session_id, owner));
                    record_resource_pressure(*record, verdict.message, true);
                    return record->pending_turns.size();
                });
            }));
        return VelmarrSubmissionResult{request_id, "queued", pending};
    }
    if (verdict.verdict == ResourceAdmission::Verdict::Warn) {
        note_resource_strain(runtime, read.owner, session_id, verdict.message);
    }
    TRY(validate_target_access(read.target));
    const std::string model = TRY(selected_model_for_session(runtime, read.session, read.turn.text));
    const auto kind = runtime_for_model(model);
    if (!kind) return fail("The selected Velmarr model is not supported.");
    if (!runtime_available_for_target(runtime, *kind)) {
        return fail(std::string(display_name(discovery_kind(*kind))) +
                    " is offline or not ready on this computer. The queued turn and current run were left untouched.");
    }
    std::string word = "started";
    if (read.status == "working") {
        TRY(interrupt_session_for_active_account_with_summary(runtime, session_id, SUPERSEDED_BY_STEER));
        word = "steered";
    }
    TRY(start_queued_turn(runtime, read.owner, session_id, request_id));
    return VelmarrSubmissionResult{request_id, word, pending_count(runtime, read.owner, session_id)};
}

Result<void> cancel_background_job_for_active_account(VelmarrRuntime& runtime, std::string_view session_id,
                                                      std::string_view job_id) {
    const std::string owner = TRY(active_owner(runtime));
    return cancel_background_job(runtime, owner, session_id, job_id);
}

Result<void> interrupt_session_for_active_account_with_summary(VelmarrRuntime& runtime, std::string_view session_id,
                                                               std::string_view summary) {
    const std::string owner = TRY(active_owner(runtime));
    return interrupt_session(runtime, owner, session_id, summary);
}

json::Ordered velmarr_status_blocking(VelmarrRuntime& runtime, const std::optional<std::string>& session_id) {
    struct Seat {
        std::string model_id = std::string(DEFAULT_MODEL_ID);
        std::optional<std::string> pending_model_id;
        bool working = false;
        bool delegate_enabled = true;
    };
    auto read = store_step(runtime, [&](VelmarrStore& store, const std::string& owner) -> Result<Seat> {
        const SessionRecord* chosen = nullptr;
        if (session_id) {
            if (auto found = owned_session(store, *session_id, owner)) chosen = *found;
        }
        if (chosen == nullptr) {
            // Newest first; among equal times the id that sorts last (the
            // map is in id order, so a later equal one replaces).
            for (const auto& [id, record] : store.sessions) {
                if (record.owner_account_ref != owner) continue;
                if (chosen == nullptr || record.session.updated_at >= chosen->session.updated_at) chosen = &record;
            }
        }
        Seat seat;
        if (chosen != nullptr) {
            seat.model_id = chosen->session.model_id;
            seat.pending_model_id = chosen->session.pending_model_id;
            seat.working = chosen->session.status == "working";
        } else {
            seat.model_id = account_model(store, owner).active_model_id;
        }
        seat.delegate_enabled = account_skill(store, owner).delegate_enabled;
        return seat;
    });
    const Seat seat = read ? *read : Seat{};

    bool online = false;
    if (const auto kind = runtime_for_model(seat.model_id)) {
        const RuntimeProbe probe = runtime_probe(runtime, *kind);
        online = probe.installed && probe.authenticated;
    }
    const DelegateProjection delegate = delegate_projection(runtime, seat.delegate_enabled, seat.model_id);
    json::Ordered out = json::Ordered::object();
    out["online"] = online;
    out["hud"] = !online                ? "offline"
                 : seat.pending_model_id ? "switching"
                 : seat.working          ? "working"
                                         : "listening";
    out["activeModelId"] = seat.model_id;
    if (seat.pending_model_id) out["pendingModelId"] = *seat.pending_model_id;
    out["connections"] = json::Ordered::array();
    for (RuntimeKind kind : STATUS_KINDS) {
        out["connections"].push_back(connection_json(
            runtime_connection_from_probe(discovery_kind(kind), runtime_probe(runtime, kind), std::nullopt)));
    }
    out["delegate"] = delegate_status_json(delegate.status);
    return out;
}

Result<VelmarrDelegateStatus> set_delegate_enabled_for_active_account(VelmarrRuntime& runtime, bool enabled) {
    auto& inner = runtime.inner();
    const std::string model = TRY(store_step(runtime, [&](VelmarrStore& store, const std::string& owner) {
        return change_with_snapshot(inner.state->state_file(), store, [&](VelmarrStore& s) -> Result<std::string> {
            AccountSkillState& skills = account_skill_mut(s, owner);
            set_skill_enabled(skills.enabled_skills, skills.delegate_enabled, "delegate", enabled);
            return account_model(s, owner).active_model_id;
        });
    }));
    return delegate_projection(runtime, enabled, model).status;
}

}  // namespace talix::velmarr
