// The conversation view and the runtime snapshot: everything about one
// conversation, or the persona's whole state, read through the other
// readers of the store, without a transaction of their own.
#include <algorithm>
#include <set>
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
    view.runs = TRY(runs_for_conversation(conversation_id));
    for (const types::RuvekRun& r : view.runs) {
        for (types::RuvekRunIteration& iteration : TRY(iterations_for_run(r.run_id))) {
            view.iterations.push_back(std::move(iteration));
        }
    }
    view.summary = TRY(conversation_summary(conversation_id));
    view.messages = TRY(messages(conversation_id));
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
    return view;
}

Result<RuvekConversationPage> RuvekStore::conversation_page(std::string_view conversation_id, std::int64_t turns) {
    OperationScope scope(*this);
    // Where the page starts: the newest `turns` user messages, counted on
    // the plain columns, so nothing older is opened.
    struct Row {
        std::string message_id;
        std::string role;
    };
    const std::vector<Row> order = TRY(m_db.query_all(
        "SELECT message_id, role FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " ORDER BY provider_order ASC, rowid ASC",
        [](const storage::Statement& row) { return Row{row.column_text(0), row.column_text(1)}; }, m_owner,
        conversation_id));
    const std::size_t wanted = turns < 1 ? 1 : static_cast<std::size_t>(turns);
    std::size_t start = 0;
    std::size_t seen = 0;
    for (std::size_t at = order.size(); at > 0; --at) {
        if (order[at - 1].role == "user" && ++seen == wanted) {
            start = at - 1;
            break;
        }
    }
    std::set<std::string, std::less<>> older;
    for (std::size_t at = 0; at < start; ++at) older.insert(order[at].message_id);

    RuvekConversationPage page;
    page.older_messages = static_cast<std::int64_t>(start);
    types::RuvekConversation& view = page.view;
    // The runs an older message asked for stay with that message.
    struct RunRow {
        std::string run_id;
        std::string requester;
    };
    const std::vector<RunRow> runs = TRY(m_db.query_all(
        "SELECT run_id, requester_message_id FROM ruvek_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " ORDER BY created_at, run_id",
        [](const storage::Statement& row) { return RunRow{row.column_text(0), row.column_text(1)}; }, m_owner,
        conversation_id));
    for (const RunRow& r : runs) {
        if (older.contains(r.requester)) continue;
        view.runs.push_back(TRY(run(r.run_id)));
    }
    for (const types::RuvekRun& r : view.runs) {
        for (types::RuvekRunIteration& iteration : TRY(iterations_for_run(r.run_id))) {
            view.iterations.push_back(std::move(iteration));
        }
    }
    view.summary = TRY(conversation_summary(conversation_id));
    // Messages are only ever added after the newest, so the offset still
    // skips exactly the older ones.
    view.messages = TRY(m_db.query_all(
        "SELECT " + std::string(MESSAGE_COLUMNS) +
            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
            " ORDER BY provider_order ASC, rowid ASC LIMIT -1 OFFSET ?3",
        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
        conversation_id, static_cast<std::int64_t>(start)));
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
