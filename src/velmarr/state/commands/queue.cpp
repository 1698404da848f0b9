#include "velmarr/state/commands/queue.h"

#include <algorithm>

#include "base/unicode.h"
#include "velmarr/backends/models.h"
#include "velmarr/state/commands/text.h"
#include "velmarr/state/commands/step.h"
#include "velmarr/state/work_orders.h"

namespace talix::velmarr::commands {

namespace {

constexpr std::string_view REVIEW_ATTACHED = "Review the attached item(s).";
constexpr std::size_t QUEUED_LINE_LIMIT = 100;


// The first pending turn stored under the trimmed id, byte for byte.
std::vector<QueuedTurn>::iterator find_pending(SessionRecord& record, std::string_view request_id) {
    return std::find_if(record.pending_turns.begin(), record.pending_turns.end(),
                        [&](const QueuedTurn& turn) { return turn.request_id == request_id; });
}

}  // namespace

Result<std::vector<VelmarrQueuedTurn>> list_queued_turns(VelmarrStateAccess& access, std::string_view session_id) {
    return store_step(access, [&](StateStore&, VelmarrStore& store,
                                  const std::string& account) -> Result<std::vector<VelmarrQueuedTurn>> {
        const SessionRecord* record = TRY(owned_session(store, session_id, account));
        std::vector<VelmarrQueuedTurn> out;
        out.reserve(record->pending_turns.size());
        for (const auto& turn : record->pending_turns) out.push_back(queued_turn_view(turn));
        return out;
    });
}

Result<VelmarrQueuedTurn> update_queued_turn(VelmarrStateAccess& access, std::string_view session_id,
                                             std::string_view request_id, std::string_view text) {
    if (!valid_queued_turn_request_id(request_id)) return fail(std::string(QUEUED_TURN_ID_INVALID));
    const std::string wanted = trimmed(request_id);
    const std::string cleaned = trimmed(text);
    return store_step(access, [&](StateStore& state, VelmarrStore& store,
                                  const std::string& account) -> Result<VelmarrQueuedTurn> {
        return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<VelmarrQueuedTurn> {
            SessionRecord* record = TRY(owned_session_mut(s, session_id, account));
            auto turn = find_pending(*record, wanted);
            if (turn == record->pending_turns.end()) return fail(std::string(QUEUED_TURN_GONE));
            std::string new_text = cleaned;
            if (new_text.empty()) {
                if (turn->attachments.empty()) return fail("A queued turn needs an instruction or attachment.");
                new_text = std::string(REVIEW_ATTACHED);
            }
            turn->text = new_text;
            const VelmarrQueuedTurn view = queued_turn_view(*turn);
            if (turn->work_order_id) {
                auto order = std::find_if(record->work_orders.begin(), record->work_orders.end(),
                                          [&](const VelmarrWorkOrder& o) { return o.id == *turn->work_order_id; });
                if (order != record->work_orders.end()) {
                    order->instruction = new_text;
                    order->updated_at = now_ms();
                    turn->execution_instruction =
                        TRY(work_order_instruction(order->mode, new_text, order->model_id, order->peer_model_id));
                }
            }
            record->session.updated_at = now_ms();
            record->session.last_line = "Queued: " + first_scalars(first_line(new_text), QUEUED_LINE_LIMIT);
            return view;
        });
    });
}

Result<void> delete_queued_turn(VelmarrStateAccess& access, std::string_view session_id,
                                std::string_view request_id) {
    if (!valid_queued_turn_request_id(request_id)) return fail(std::string(QUEUED_TURN_ID_INVALID));
    const std::string wanted = trimmed(request_id);
    return store_step(access, [&](StateStore& state, VelmarrStore& store, const std::string& account) -> Result<void> {
        return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<void> {
            SessionRecord* record = TRY(owned_session_mut(s, session_id, account));
            auto turn = find_pending(*record, wanted);
            if (turn == record->pending_turns.end()) return fail(std::string(QUEUED_TURN_GONE));
            const std::optional<std::string> order_id = turn->work_order_id;
            record->pending_turns.erase(turn);
            if (order_id) update_work_orders(*record, {*order_id}, "interrupted", "Removed from the queue");
            const std::size_t left = record->pending_turns.size();
            record->session.queued_count = left;
            record->session.updated_at = now_ms();
            record->session.last_line = left == 0 ? "Queue cleared" : std::to_string(left) + " queued";
            return {};
        });
    });
}

Result<std::vector<VelmarrWorkOrder>> list_work_orders(VelmarrStateAccess& access, std::string_view session_id) {
    const std::string id = trimmed(session_id);
    return store_step(access, [&](StateStore&, VelmarrStore& store,
                                  const std::string& account) -> Result<std::vector<VelmarrWorkOrder>> {
        const SessionRecord* record = TRY(owned_session(store, id, account));
        std::vector<VelmarrWorkOrder> out = record->work_orders;
        std::stable_sort(out.begin(), out.end(), [](const VelmarrWorkOrder& a, const VelmarrWorkOrder& b) {
            return a.created_at > b.created_at;
        });
        return out;
    });
}

Result<std::vector<BackgroundJob>> list_background_jobs(VelmarrStateAccess& access, std::string_view session_id) {
    const std::string id = trimmed(session_id);
    return store_step(access, [&](StateStore&, VelmarrStore& store,
                                  const std::string& account) -> Result<std::vector<BackgroundJob>> {
        const SessionRecord* record = TRY(owned_session(store, id, account));
        return record->background_jobs;
    });
}

Result<std::vector<json::Value>> events_for_active_account(VelmarrStateAccess& access, std::string_view session_id,
                                                           std::uint64_t after_seq) {
    return store_step(access, [&](StateStore&, VelmarrStore& store, const std::string& account) {
        return events_after(store, account, session_id, after_seq);
    });
}

Result<VelmarrTranscriptPage> transcript_page_for_active_account(VelmarrStateAccess& access,
                                                                 std::string_view session_id,
                                                                 std::optional<std::uint64_t> before_seq) {
    return store_step(access, [&](StateStore&, VelmarrStore& store, const std::string& account) {
        return transcript_page_before(store, account, session_id, before_seq);
    });
}

}  // namespace talix::velmarr::commands
