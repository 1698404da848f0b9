#include "velmarr/submission.h"

#include <cstdio>

#include "velmarr/backends/models.h"
#include "velmarr/backends/output.h"
#include "velmarr/fences.h"
#include "velmarr/governor.h"
#include "velmarr/pressure.h"
#include "velmarr/restart.h"
#include "velmarr/routing.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/turn.h"

namespace talix::velmarr {

namespace {

constexpr std::string_view QUEUE_FULL = "Velmarr already has 64 queued turns. Wait for one to start before adding another.";

bool accepted(const SessionRecord& record, std::string_view request_id) {
    for (const auto& id : record.accepted_request_ids) {
        if (id == request_id) return true;
    }
    return false;
}

}  // namespace

Result<VelmarrSubmissionResult> submit_turn(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                            std::string_view session_id, std::string_view text,
                                            const std::vector<VelmarrAttachment>& attachments,
                                            std::string_view disposition, std::string_view request_id_text) {
    if (!parse_uuid_text(trim_ascii(request_id_text))) return fail("Velmarr submission request identifier is invalid.");
    return submit_turn_with_validated_request_id(runtime, owner_account_ref, session_id, text, attachments,
                                                 disposition, request_id_text, std::nullopt);
}

Result<VelmarrSubmissionResult> submit_turn_with_validated_request_id(
    VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id, std::string_view text,
    const std::vector<VelmarrAttachment>& attachments, std::string_view disposition, std::string_view request_id_text,
    const std::optional<VelmarrExecutionSelection>& selection) {
    if (disposition != "queue" && disposition != "steer") {
        return fail("Choose queue or steer for this Velmarr submission.");
    }
    std::string message(trim_ascii(text));
    if (message.empty()) {
        if (attachments.empty()) return fail("Velmarr needs an instruction or attachment.");
        message = "Review the attached item(s).";
    }
    const std::string request_id(trim_ascii(request_id_text));
    const std::string owner(owner_account_ref);
    auto& inner = runtime.inner();
    const ResourceAdmission verdict = inner.governor->admission(ResourceDemand::Run);

    auto gate = TRY(inner.submission_gate.lock(SUBMISSION_GATE_POISONED));

    QueuedTurn turn;
    turn.request_id = request_id;
    turn.text = message;
    turn.attachments = attachments;
    turn.queued_at = now_ms();

    struct Read {
        bool duplicate = false;
        std::string status;
        std::size_t pending = 0;
        std::string model_id;
        std::vector<QueuedTurn> next_batch;
        CodingSession session;
    };
    if (TRY(continuity_cancellation_is_fenced(runtime, ContinuityRunIdentity{owner, std::string(session_id),
                                                                             request_id}))) {
        return fail("Velmarr continuity request was cancelled before provider launch");
    }
    const Read read = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<Read> {
        TRY(ensure_velmarr_store_account_ownership(inner.state->state_file(), store, owner));
        const SessionRecord* record = TRY(owned_session(store, session_id, owner));
        return Read{accepted(*record, request_id), record->session.status, record->pending_turns.size(),
                    record->session.model_id, next_queued_batch(record->pending_turns), record->session};
    }));
    if (read.duplicate) return VelmarrSubmissionResult{request_id, "duplicate", read.pending};

    // Appends the turn: `always` for a deferral, else only to a working
    // session. None when it was not queued.
    auto queue_step = [&](bool carry_over, std::optional<std::string_view> deferral) -> Result<std::optional<std::size_t>> {
        return inner.state->with_locked([&](VelmarrStore& store) -> Result<std::optional<std::size_t>> {
            VelmarrStore rollback = store;
            SessionRecord* record = TRY(owned_session_mut(store, session_id, owner));
            if (deferral && accepted(*record, request_id)) return std::optional<std::size_t>(record->pending_turns.size());
            if (!deferral && !(record->session.status == "working" && (disposition == "queue" || carry_over))) {
                return std::optional<std::size_t>();
            }
            if (record->pending_turns.size() >= QUEUED_TURN_LIMIT) return fail(std::string(QUEUE_FULL));
            record->pending_turns.push_back(turn);
            remember_request_id(*record, request_id);
            record->session.queued_count = record->pending_turns.size();
            if (deferral) record_resource_pressure(*record, *deferral, true);
            if (auto written = persist_store(inner.state->state_file(), store); !written) {
                store = std::move(rollback);
                return fail(written.error());
            }
            return std::optional<std::size_t>(record->pending_turns.size());
        });
    };
    // The planned seat travels with the start that it was planned for, which
    // checks it again once the turn's model is chosen.
    auto start_now = [&](std::string_view word,
                         const std::optional<VelmarrExecutionSelection>& seat) -> Result<VelmarrSubmissionResult> {
        TRY(start_turn(runtime, owner, session_id, turn, seat));
        const std::size_t pending = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<std::size_t> {
            const SessionRecord* record = TRY(owned_session(store, session_id, owner));
            return record->pending_turns.size();
        }));
        return VelmarrSubmissionResult{request_id, std::string(word), pending};
    };
    auto steer = [&]() -> Result<VelmarrSubmissionResult> {
        TRY(interrupt_session(runtime, owner, session_id, "Superseded by your steer"));
        return start_now("steered", std::nullopt);
    };

    if (verdict.verdict == ResourceAdmission::Verdict::Defer) {
        const auto queued = TRY(queue_step(false, verdict.message));
        return VelmarrSubmissionResult{request_id, "queued", queued.value_or(0)};
    }
    if (verdict.verdict == ResourceAdmission::Verdict::Warn) {
        note_resource_strain(runtime, owner, session_id, verdict.message);
    }
    if (!runtime_for_model(read.model_id)) return fail("The selected Velmarr model is not supported.");
    if (selection) {
        const std::string chosen =
            TRY(selected_model_for_session(runtime, read.session,
                                           read.next_batch.empty() ? message : read.next_batch.front().text));
        const auto kind = runtime_for_model(chosen);
        if (!kind) return fail("The selected Velmarr model is not supported.");
        if (selection->model_id != chosen || selection->runtime_id != "runtime.velmarr." + std::string(runtime_id(*kind))) {
            return fail("Velmarr local model policy changed before remote submission.");
        }
        if (!session_accepts_ready_action(read.status)) {
            return fail("Velmarr session changed before remote provider launch; local work was preserved.");
        }
    }
    if (read.status == "switching") return fail("Velmarr is switching models; submit again when the switch finishes.");
    if (read.status == "working") {
        if (disposition == "queue") {
            if (auto queued = TRY(queue_step(false, std::nullopt))) {
                return VelmarrSubmissionResult{request_id, "queued", *queued};
            }
        }
        return steer();
    }
    if (read.pending == 0) return start_now("started", selection);
    if (read.next_batch.empty()) return fail("Velmarr queued-turn recovery state is invalid.");
    TRY(start_turn(runtime, owner, session_id, std::nullopt));
    if (auto queued = TRY(queue_step(true, std::nullopt))) {
        return VelmarrSubmissionResult{request_id, "queued", *queued};
    }
    return start_now("started", std::nullopt);
}

}  // namespace talix::velmarr
