// The conversation view and the runtime snapshot: everything about one
// conversation, or the persona's whole state, read through the other
// readers of the store, without a transaction of their own.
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
