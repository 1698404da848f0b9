#include "velmarr/work_order_submission.h"

#include <algorithm>

#include "velmarr/account_operations.h"
#include "velmarr/backends/discovery.h"
#include "velmarr/backends/models.h"
#include "velmarr/governor.h"
#include "velmarr/pressure.h"
#include "velmarr/probes.h"
#include "velmarr/restart.h"
#include "velmarr/routing.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/work_orders.h"
#include "velmarr/submission.h"
#include "velmarr/target.h"
#include "velmarr/turn.h"

namespace talix::velmarr {

namespace {

constexpr std::string_view REVIEW_ATTACHED = "Review the attached item(s).";
constexpr std::string_view WAITING_FOR_RESOURCES = "Waiting for safe system resources";
constexpr std::string_view QUEUE_FULL_SENTENCE =
    "Velmarr already has 64 queued turns. Wait for one to start before adding another.";
constexpr std::uint8_t OPUS_FALLBACK_BELOW = 6;

bool is_paired_mode(std::string_view mode) {
    return mode == PAIRED_WORK_ORDER_MODE || mode == PAIRED_WORK_ORDER_MODE_OLD || mode == "emerge";
}

bool has_order(const SessionRecord& record, std::string_view id) {
    return std::any_of(record.work_orders.begin(), record.work_orders.end(),
                       [&](const VelmarrWorkOrder& order) { return order.id == id; });
}

std::string offline_sentence(RuntimeKind kind) {
    return std::string(display_name(discovery_kind(kind))) + " is offline or not ready on this computer.";
}

// What a new order adds to the session.
struct NewOrder {
    VelmarrWorkOrder order;
    QueuedTurn turn;
};

// Appends the order and its turn, counts and stamps; refuses a full queue.
Result<void> append_order(SessionRecord& record, const NewOrder& added) {
    if (record.pending_turns.size() >= QUEUED_TURN_LIMIT) return fail(std::string(QUEUE_FULL_SENTENCE));
    record.work_orders.push_back(added.order);
    record.pending_turns.push_back(added.turn);
    remember_request_id(record, added.order.id);
    record.session.queued_count = record.pending_turns.size();
    refresh_work_order_count(record);
    return {};
}

}  // namespace

std::string work_order_mode_label(std::string_view mode) {
    if (is_paired_mode(mode)) return "Vantra";
    if (mode == "delegate") return "Delegate";
    return std::string(mode);
}

std::optional<std::string> peer_model_for(std::string_view model_id, const std::vector<ModelUsage>& usage_rows) {
    const auto kind = runtime_for_model(model_id);
    if (!kind) return std::nullopt;
    switch (*kind) {
        case RuntimeKind::ClaudeCode:
            return std::string("gpt-5.6-ziz");
        case RuntimeKind::Codex: {
            const auto remaining = usage_remaining_for_model(usage_rows, "claude-fable-5");
            if (remaining && *remaining < OPUS_FALLBACK_BELOW) return std::string("claude-opus-5");
            return std::string("claude-fable-5");
        }
        case RuntimeKind::GrokCli:
            return std::nullopt;
    }
    return std::nullopt;
}

Result<std::string> work_order_instruction(std::string_view mode, std::string_view instruction,
                                           std::string_view model_id,
                                           const std::optional<std::string>& peer_model_id) {
    std::string preamble;
    if (mode == "delegate") {
        preamble =
            "[TALIX Delegate one-shot work order — product control, not typed by the user]\nThis is one durable work "
            "order. Apply the enabled native Delegate skill to the bounded instruction below: use the smallest useful "
            "independent lanes, preserve exact seat identity, collect receipts, verify consequential findings, and "
            "return one orchestrator-owned final answer. Do not turn this into a standing initiative or continue "
            "beyond this work order.";
    } else if (is_paired_mode(mode)) {
        if (!peer_model_id) return fail("Vantra requires a ready model from the other runtime family.");
        preamble =
            "[TALIX Vantra one-shot work order — product control, not typed by the user]\nThis is one durable work "
            "order. You are the orchestrating V.E.L.M.A.R.R. seat on " +
            model_label(model_id) + ". Obtain one real, bounded independent deliberation receipt from " +
            model_label(*peer_model_id) +
            " on the other connected runtime family, then reconcile disagreements and deliver one final synthesized "
            "answer. Preserve exact runtime/model identity in the receipt. Do not claim dual-runtime deliberation "
            "unless the second seat actually ran. Do not turn this into a standing initiative or continue beyond "
            "this work order.";
    } else {
        return fail("Velmarr work-order mode is not supported.");
    }
    return preamble + "\n\n" + std::string(instruction);
}

Result<void> check_work_order_request(std::string_view request_id, std::string_view mode) {
    if (!parse_uuid_text(trim_ascii(request_id))) return fail(std::string(WORK_ORDER_ID_INVALID));
    if (mode != PAIRED_WORK_ORDER_MODE && mode != "delegate") return fail(std::string(WORK_ORDER_MODE_INVALID));
    return {};
}

Result<VelmarrSubmissionResult> submit_work_order(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                  std::string_view session_id, std::string_view mode,
                                                  std::string_view instruction_text,
                                                  const std::vector<VelmarrAttachment>& attachments,
                                                  std::string_view request_id_text) {
    TRY(check_work_order_request(request_id_text, mode));
    const std::string request_id(trim_ascii(request_id_text));
    std::string instruction(trim_ascii(instruction_text));
    if (instruction.empty()) {
        if (attachments.empty()) return fail(std::string(WORK_ORDER_EMPTY));
        instruction = std::string(REVIEW_ATTACHED);
    }
    const std::string owner(owner_account_ref);
    auto& inner = runtime.inner();
    const ResourceAdmission verdict = inner.governor->admission(ResourceDemand::Run);
    auto gate = TRY(inner.submission_gate.lock(SUBMISSION_GATE_POISONED));

    struct Read {
        bool duplicate = false;
        CodingSession session;
        SessionTarget target;
        bool delegate_enabled = true;
    };
    const Read read = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<Read> {
        TRY(ensure_velmarr_store_account_ownership(inner.state->state_file(), store, owner));
        const SessionRecord* record = TRY(owned_session(store, session_id, owner));
        auto current_target = TRY(session_target(*record));
        return Read{has_order(*record, request_id), record->session, std::move(current_target),
                    account_skill(store, owner).delegate_enabled};
    }));
    auto queue_length = [&]() -> Result<std::size_t> {
        return inner.state->with_locked([&](VelmarrStore& store) -> Result<std::size_t> {
            const SessionRecord* record = TRY(owned_session(store, session_id, owner));
            return record->pending_turns.size();
        });
    };
    if (read.duplicate) return VelmarrSubmissionResult{request_id, "duplicate", TRY(queue_length())};
    if (!read.delegate_enabled) return fail(std::string(DELEGATE_DISABLED));
    if (read.session.status == "switching") return fail(std::string(WORK_ORDER_WHILE_SWITCHING));

    const std::vector<ModelUsage> usage = [&] {
        auto cached = cached_usage(runtime);
        return cached ? cached->rows : std::vector<ModelUsage>{};
    }();
    auto new_order = [&](const std::string& model_id, const std::optional<std::string>& peer,
                         std::string execution, std::optional<std::string> summary) {
        const std::uint64_t now = now_ms();
        NewOrder added;
        added.order.id = request_id;
        added.order.session_id = std::string(session_id);
        added.order.mode = std::string(mode);
        added.order.status = "queued";
        added.order.instruction = instruction;
        added.order.model_id = model_id;
        added.order.peer_model_id = peer;
        added.order.created_at = now;
        added.order.updated_at = now;
        added.order.summary = std::move(summary);
        added.turn.request_id = request_id;
        added.turn.text = instruction;
        added.turn.attachments = attachments;
        added.turn.queued_at = now;
        added.turn.work_order_id = request_id;
        added.turn.work_order_mode = std::string(mode);
        added.turn.execution_instruction = std::move(execution);
        return added;
    };

    if (verdict.verdict == ResourceAdmission::Verdict::Defer) {
        std::optional<std::string> peer;
        if (mode == PAIRED_WORK_ORDER_MODE) peer = peer_model_for(read.session.model_id, usage);
        std::string execution = TRY(work_order_instruction(mode, instruction, read.session.model_id, peer));
        const NewOrder added =
            new_order(read.session.model_id, peer, std::move(execution), std::string(WAITING_FOR_RESOURCES));
        const std::size_t pending = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<std::size_t> {
            VelmarrStore rollback = store;
            SessionRecord* record = TRY(owned_session_mut(store, session_id, owner));
            if (has_order(*record, request_id)) return record->pending_turns.size();
            TRY(append_order(*record, added));
            record_resource_pressure(*record, verdict.message, true);
            const std::size_t length = record->pending_turns.size();
            if (auto written = persist_store(inner.state->state_file(), store); !written) {
                store = std::move(rollback);
                return fail(written.error());
            }
            return length;
        }));
        return VelmarrSubmissionResult{request_id, "queued", pending};
    }
    if (verdict.verdict == ResourceAdmission::Verdict::Warn) {
        note_resource_strain(runtime, owner, session_id, verdict.message);
    }

    TRY(validate_target_access(read.target));
    const std::string model = TRY(selected_model_for_session(runtime, read.session, instruction));
    const auto kind = runtime_for_model(model);
    if (!kind) return fail("The selected Velmarr model is not supported.");
    if (!runtime_available_for_target(runtime, *kind)) return fail(offline_sentence(*kind));
    std::optional<std::string> peer;
    if (mode == PAIRED_WORK_ORDER_MODE) {
        peer = peer_model_for(model, usage);
        const auto peer_kind = peer ? runtime_for_model(*peer) : std::nullopt;
        if (!peer_kind) return fail(std::string(VANTRA_NO_PEER));
        if (!runtime_available_for_target(runtime, *peer_kind)) {
            return fail("Vantra needs both runtime families ready. " +
                        std::string(display_name(discovery_kind(*peer_kind))) + " is not ready.");
        }
    }
    std::string execution = TRY(work_order_instruction(mode, instruction, model, peer));
    const NewOrder added = new_order(model, peer, std::move(execution), std::nullopt);

    struct Queued {
        bool behind_running = false;
        bool duplicate = false;
        bool start = false;
        std::size_t length = 0;
    };
    const Queued queued = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<Queued> {
        VelmarrStore rollback = store;
        SessionRecord* record = TRY(owned_session_mut(store, session_id, owner));
        const bool working = record->session.status == "working";
        // Seen only now: another submission of the same order got here
        // first; it is answered like the read step's duplicate.
        if (has_order(*record, request_id)) return Queued{working, true, false, record->pending_turns.size()};
        TRY(append_order(*record, added));
        record->session.updated_at = added.order.created_at;
        record->session.last_line = work_order_mode_label(mode) + " work order queued";
        const std::size_t length = record->pending_turns.size();
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            store = std::move(rollback);
            return fail(written.error());
        }
        return Queued{working, false, !working && !next_queued_batch(record->pending_turns).empty(), length};
    }));
    if (queued.duplicate) return VelmarrSubmissionResult{request_id, "duplicate", queued.length};
    if (queued.behind_running) return VelmarrSubmissionResult{request_id, "queued", queued.length};
    if (queued.start) TRY(start_turn(runtime, owner, session_id, std::nullopt));
    return VelmarrSubmissionResult{request_id, "started", 0};
}

Result<VelmarrSubmissionResult> submit_work_order_for_active_account(
    VelmarrRuntime& runtime, std::string_view session_id, std::string_view mode, std::string_view instruction,
    const std::vector<VelmarrAttachment>& attachments, std::string_view request_id) {
    TRY(check_work_order_request(request_id, mode));
    const std::string owner = TRY(active_owner(runtime));
    return submit_work_order(runtime, owner, session_id, mode, instruction, attachments, request_id);
}

}  // namespace talix::velmarr
