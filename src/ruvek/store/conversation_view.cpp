// The conversation view and the runtime snapshot: everything about one
// conversation, or the persona's whole state, read through the other
// readers of the store, without a transaction of their own.
#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

#include "ruvek/store/conversations.h"
#include "ruvek/store/iterations.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {

Result<types::RuvekConversation> RuvekStore::conversation(std::string_view conversation_id) {
    OperationScope scope(*this);
    types::RuvekConversation view;
    // The view is the shown line: runs whose answers are left in an
    // earlier version are out of it, with their calls and receipts.
    const std::vector<std::string> off_line = TRY(m_db.query_all(
        "SELECT DISTINCT run_id FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND on_path = 0 AND run_id IS NOT NULL",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner, conversation_id));
    const auto shown_run = [&](const std::optional<std::string>& run_id) {
        return !run_id || std::find(off_line.begin(), off_line.end(), *run_id) == off_line.end();
    };
    for (types::RuvekRun& r : TRY(runs_for_conversation(conversation_id))) {
        if (shown_run(r.run_id)) view.runs.push_back(std::move(r));
    }
    for (const types::RuvekRun& r : view.runs) {
        for (types::RuvekRunIteration& iteration : TRY(iterations_for_run(r.run_id))) {
            view.iterations.push_back(std::move(iteration));
        }
    }
    view.summary = TRY(conversation_summary(conversation_id));
    view.messages = TRY(m_db.query_all(
        "SELECT " + std::string(MESSAGE_COLUMNS) +
            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND on_path = 1"
            " ORDER BY provider_order ASC, rowid ASC",
        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
        conversation_id));
    view.tool_calls = TRY(m_db.query_all(
        "SELECT c.tool_call_id, c.run_id, c.provider_call_id, c.tool_id, c.iteration, c.payload_ciphertext,"
        " c.status, c.requested_at, c.completed_at FROM ruvek_tool_calls c JOIN ruvek_runs r"
        " ON r.owner_account_ref = c.owner_account_ref AND r.run_id = c.run_id"
        " WHERE c.owner_account_ref = ?1 AND r.conversation_id = ?2 ORDER BY c.requested_at, c.tool_call_id",
        [&](const storage::Statement& row) { return row_to_tool_call(row, op_cipher(), m_owner); }, m_owner,
        conversation_id));
    view.receipts = TRY(m_db.query_all(
        "SELECT e.receipt_id, e.run_id, e.tool_call_id, e.kind, e.status, e.payload_ciphertext, e.created_at"
        " FROM ruvek_receipts e JOIN ruvek_runs r ON r.owner_account_ref = e.owner_account_ref"
        " AND r.run_id = e.run_id WHERE e.owner_account_ref = ?1 AND r.conversation_id = ?2"
        " ORDER BY e.created_at, e.receipt_id",
        [&](const storage::Statement& row) { return row_to_receipt(row, op_cipher(), m_owner); }, m_owner,
        conversation_id));
    std::erase_if(view.tool_calls, [&](const types::RuvekToolCall& c) { return !shown_run(c.run_id); });
    std::erase_if(view.receipts, [&](const types::RuvekReceipt& e) { return !shown_run(e.run_id); });
    view.versions = TRY(message_versions(conversation_id, view.messages));
    return view;
}

Result<RuvekConversationPage> RuvekStore::conversation_page(std::string_view conversation_id, std::int64_t turns,
                                                           std::optional<std::string_view> before) {
    OperationScope scope(*this);
    // A message's place is its provider order, unique in its conversation
    // and only ever growing, so every bound below is a range of the order
    // index: the rows outside the page are neither read nor opened.
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
    if (before) {
        const auto cursor = TRY(m_db.query_one(
            "SELECT provider_order FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
            " AND message_id = ?3 AND provider_order IS NOT NULL AND on_path = 1",
            [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, conversation_id,
            *before));
        if (!cursor) return fail(std::string(CONVERSATION_CURSOR_UNKNOWN));
        end = *cursor;
    }
    // Where the page starts: the turns-th user message back from its end,
    // or the conversation's first message when there are fewer.
    struct Start {
        std::int64_t order = 0;
    };
    const std::int64_t wanted = turns < 1 ? 1 : turns;
    std::optional<Start> start = TRY(m_db.query_one(
        "SELECT provider_order FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND role = 'user' AND on_path = 1 AND provider_order < ?3 ORDER BY provider_order DESC LIMIT 1 OFFSET ?4",
        [](const storage::Statement& row) { return Start{row.column_int64(0)}; }, m_owner,
        conversation_id, end, wanted - 1));
    RuvekConversationPage page;
    if (start) {
        page.older_messages = TRY(m_db.query_one(
                                      "SELECT COUNT(*) FROM ruvek_messages WHERE owner_account_ref = ?1"
                                      " AND conversation_id = ?2 AND provider_order < ?3 AND on_path = 1",
                                      [](const storage::Statement& row) { return row.column_int64(0); }, m_owner,
                                      conversation_id, start->order))
                                  .value_or(0);
    } else {
        start = TRY(m_db.query_one(
            "SELECT provider_order FROM ruvek_messages WHERE owner_account_ref = ?1"
            " AND conversation_id = ?2 AND provider_order < ?3 AND on_path = 1 ORDER BY provider_order ASC LIMIT 1",
            [](const storage::Statement& row) { return Start{row.column_int64(0)}; }, m_owner,
            conversation_id, end));
    }
    types::RuvekConversation& view = page.view;
    // The page's runs are those its messages asked for, found by requester
    // (a run's requester is always a stored message of its conversation;
    // the "+" keeps the planner off the conversation's index of all runs).
    const std::int64_t first = start ? start->order : end;
    const std::vector<std::string> runs = TRY(m_db.query_all(
        "SELECT r.run_id FROM ruvek_messages m JOIN ruvek_runs r ON r.owner_account_ref = m.owner_account_ref"
        " AND r.requester_message_id = m.message_id WHERE m.owner_account_ref = ?1 AND m.conversation_id = ?2"
        " AND m.provider_order >= ?3 AND m.provider_order < ?4 AND m.on_path = 1 AND +r.conversation_id = ?2"
        " AND NOT EXISTS (SELECT 1 FROM ruvek_messages o WHERE o.owner_account_ref = r.owner_account_ref"
        " AND o.run_id = r.run_id AND o.on_path = 0)",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner, conversation_id, first, end));
    for (const std::string& id : runs) view.runs.push_back(TRY(run(id)));
    std::stable_sort(view.runs.begin(), view.runs.end(), [](const types::RuvekRun& a, const types::RuvekRun& b) {
        return std::tie(a.created_at, a.run_id) < std::tie(b.created_at, b.run_id);
    });
    for (const types::RuvekRun& r : view.runs) {
        for (types::RuvekRunIteration& iteration : TRY(iterations_for_run(r.run_id))) {
            view.iterations.push_back(std::move(iteration));
        }
    }
    view.summary = TRY(conversation_summary(conversation_id));
    view.messages = TRY(m_db.query_all(
        "SELECT " + std::string(MESSAGE_COLUMNS) +
            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
            " AND provider_order >= ?3 AND provider_order < ?4 AND on_path = 1 ORDER BY provider_order ASC, rowid ASC",
        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
        conversation_id, first, end));
    for (const types::RuvekRun& r : view.runs) {
        for (types::RuvekToolCall& call : TRY(tool_calls_for_run(r.run_id))) view.tool_calls.push_back(std::move(call));
        for (types::RuvekReceipt& receipt : TRY(receipts_for_run(r.run_id))) view.receipts.push_back(std::move(receipt));
    }
    std::stable_sort(view.tool_calls.begin(), view.tool_calls.end(),
                     [](const types::RuvekToolCall& a, const types::RuvekToolCall& b) {
                         return std::tie(a.requested_at, a.tool_call_id) < std::tie(b.requested_at, b.tool_call_id);
                     });
    std::stable_sort(view.receipts.begin(), view.receipts.end(),
                     [](const types::RuvekReceipt& a, const types::RuvekReceipt& b) {
                         return std::tie(a.created_at, a.receipt_id) < std::tie(b.created_at, b.receipt_id);
                     });
    view.versions = TRY(message_versions(conversation_id, view.messages));
    return page;
}

Result<types::RuvekRuntimeSnapshot> RuvekStore::snapshot() {
    OperationScope scope(*this);
    types::RuvekRuntimeSnapshot out;
    out.provider = TRY(provider_state());
    out.settings = TRY(settings());
    out.identity = TRY(identity());
    out.conversations = TRY(conversations());
    out.recent_runs = TRY(recent_runs());
    out.tool_registry = TRY(tool_specs());
    out.tool_permissions = TRY(tool_permissions());
    out.pending_approvals = TRY(pending_tool_approvals());
    out.mcp_servers = TRY(mcp_servers());
    out.skills = TRY(skills());
    out.receipts = TRY(recent_receipts());
    out.updated_at = now();
    // A command-line runtime serves its own model; the stored settings stay.
    if (out.provider.method == "runtime") out.settings.model = out.provider.model;
    return out;
}

}  // namespace talix::ruvek::store
