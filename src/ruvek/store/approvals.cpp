#include "ruvek/store/approvals.h"

#include "base/failpoint.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace {

constexpr std::string_view NO_LONGER_PENDING = "Ruvek tool approval is no longer pending";

Result<json::Value> read_preview(std::string_view text) { return json::parse_strict(text); }

}  // namespace

Result<types::RuvekToolApproval> row_to_tool_approval(const storage::Statement& row,
                                                      const cipher::RuvekFieldCipher& cipher,
                                                      std::string_view owner) {
    types::RuvekToolApproval approval;
    approval.approval_id = row.column_text(0);
    const std::string stored = TRY(required_ciphertext(row, 5));
    approval.preview =
        TRY(open_json(cipher, owner, "toolApproval", approval.approval_id, "preview", stored, read_preview));
    approval.run_id = row.column_text(1);
    approval.tool_call_id = row.column_text(2);
    approval.tool_id = row.column_text(3);
    approval.status = row.column_text(4);
    approval.created_at = row.column_text(6);
    approval.resolved_at = row.column_optional_text(7);
    return approval;
}

Result<types::RuvekToolApproval> RuvekStore::create_tool_approval(std::string_view run_id,
                                                                  std::string_view tool_call_id,
                                                                  std::string_view tool_id,
                                                                  const json::Value& preview) {
    OperationScope scope(*this);
    const std::string approval_id = new_record_id("approval");
    const std::string time = now();
    const std::string sealed = TRY(seal_json(op_cipher(), m_owner, "toolApproval", approval_id, "preview", preview));
    auto inserted = m_db.execute(
        "INSERT INTO ruvek_tool_approvals (owner_account_ref, approval_id, run_id, tool_call_id, tool_id, status,"
        " preview_ciphertext, created_at, resolved_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, NULL)",
        m_owner, approval_id, run_id, tool_call_id, tool_id, sealed, time);
    if (!inserted) return fail("Unable to stage Ruvek tool approval: " + inserted.error());
    return tool_approval(approval_id);
}

Result<types::RuvekToolApproval> RuvekStore::tool_approval(std::string_view approval_id) {
    OperationScope scope(*this);
    auto read = m_db.query_one(
        "SELECT " + std::string(APPROVAL_COLUMNS) +
            " FROM ruvek_tool_approvals WHERE owner_account_ref = ?1 AND approval_id = ?2",
        [&](const storage::Statement& row) { return row_to_tool_approval(row, op_cipher(), m_owner); }, m_owner,
        approval_id);
    if (!read) return fail("Unable to load Ruvek tool approval: " + read.error());
    if (!*read) return fail("Unable to load Ruvek tool approval: no rows returned");
    return std::move(**read);
}

Result<std::vector<types::RuvekToolApproval>> RuvekStore::pending_tool_approvals() {
    OperationScope scope(*this);
    auto read = m_db.query_all(
        "SELECT " + std::string(APPROVAL_COLUMNS) +
            " FROM ruvek_tool_approvals WHERE owner_account_ref = ?1 AND status = 'pending'"
            " ORDER BY created_at ASC, approval_id ASC",
        [&](const storage::Statement& row) { return row_to_tool_approval(row, op_cipher(), m_owner); }, m_owner);
    if (!read) return fail("Unable to load Ruvek approvals: " + read.error());
    return std::move(*read);
}

Result<types::RuvekRun> RuvekStore::resume_or_finish_approval_run(std::string_view run_id, std::string_view target,
                                                                  const std::optional<std::string>& error_code,
                                                                  const std::optional<std::string>& error_message) {
    OperationScope scope(*this);
    if (target != "queued" && target != "failed") return fail("Ruvek approval resolution status is invalid");
    const std::string sealed = TRY(seal_json(op_cipher(), m_owner, "run", run_id, "errorMessage", error_message));
    const std::string time = now();
    auto updated = m_db.execute(
        "UPDATE ruvek_runs SET status = ?1, error_code = ?2, error_message = NULL, error_message_ciphertext = ?3,"
        " finished_at = CASE WHEN ?1 = 'failed' THEN ?4 ELSE NULL END, updated_at = ?4"
        " WHERE owner_account_ref = ?5 AND run_id = ?6 AND status = 'requires_action'",
        std::string(target), error_code, sealed, time, m_owner, run_id);
    if (!updated) return fail("Unable to resolve Ruvek approval run: " + updated.error());
    if (m_db.changes() != 1) return fail("Ruvek approval run is no longer resumable");
    // The run no longer waits: approvals staged beside this one would
    // otherwise stay pending for good.
    TRY(expire_sibling_approvals(run_id, time));
    return run(run_id);
}

Result<void> RuvekStore::expire_sibling_approvals(std::string_view run_id, const std::string& time) {
    struct Sibling {
        std::string approval_id;
        std::string tool_call_id;
        std::string tool_id;
    };
    const std::vector<Sibling> siblings = TRY(m_db.query_all(
        "SELECT approval_id, tool_call_id, tool_id FROM ruvek_tool_approvals WHERE owner_account_ref = ?1"
        " AND run_id = ?2 AND status = 'pending' ORDER BY created_at, approval_id",
        [](const storage::Statement& row) { return Sibling{row.column_text(0), row.column_text(1), row.column_text(2)}; },
        m_owner, run_id));
    for (const Sibling& sibling : siblings) {
        auto expired = m_db.execute(
            "UPDATE ruvek_tool_approvals SET status = 'expired', resolved_at = ?1 WHERE owner_account_ref = ?2"
            " AND approval_id = ?3 AND status = 'pending'",
            time, m_owner, sibling.approval_id);
        if (!expired) return fail("Unable to expire Ruvek tool approval: " + expired.error());
        json::Value proof = json::Value::object();
        proof["approvalId"] = sibling.approval_id;
        proof["effectCommitted"] = false;
        proof["toolId"] = sibling.tool_id;
        TRY(write_receipt(m_db, op_cipher(), m_owner,
                          {.run_id = std::string(run_id), .tool_call_id = sibling.tool_call_id, .kind = "approval",
                           .status = "expired", .summary = "Staged Ruvek tool effect expired when its run moved on",
                           .proof = std::move(proof)}));
    }
    return {};
}

Result<types::RuvekRunOutcome> RuvekStore::reject_tool_approval(std::string_view approval_id) {
    OperationScope scope(*this);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const types::RuvekToolApproval approval = TRY(tool_approval(approval_id));
    if (approval.status != "pending") return fail(std::string(NO_LONGER_PENDING));
    const std::string time = now();
    auto rejected = m_db.execute(
        "UPDATE ruvek_tool_approvals SET status = 'rejected', resolved_at = ?1 WHERE owner_account_ref = ?2"
        " AND approval_id = ?3 AND status = 'pending'",
        time, m_owner, approval_id);
    if (!rejected) return fail("Unable to reject Ruvek tool approval: " + rejected.error());
    if (m_db.changes() != 1) return fail(std::string(NO_LONGER_PENDING));
    TRY(resume_or_finish_approval_run(approval.run_id, "failed", std::string("tool_approval_rejected"),
                                      std::string("The user rejected the staged tool effect")));
    TRY(set_run_exit_reason(approval.run_id, "approval_abandoned"));
    json::Value proof = json::Value::object();
    proof["approvalId"] = approval.approval_id;
    proof["effectCommitted"] = false;
    proof["toolId"] = approval.tool_id;
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = approval.run_id, .tool_call_id = approval.tool_call_id, .kind = "approval",
                       .status = "rejected", .summary = "User rejected the staged Ruvek tool effect",
                       .proof = std::move(proof)}));
    types::RuvekRunOutcome out = TRY(outcome(approval.run_id));
    TALIX_FAILPOINT("ruvek_store.approval_rejection_written");
    TRY(transaction.commit());
    return out;
}

// The checks an approved effect must pass, made when it is claimed and again
// when it is recorded: the run still waits, the staged call is unchanged.
static Result<void> check_staged_call(const types::RuvekToolApproval& approval, const types::RuvekRun& run,
                                      const types::RuvekToolCall& call) {
    if (run.status != "requires_action") return fail("Ruvek approval run is not waiting for an action");
    if (call.status != "blocked" || call.tool_id != approval.tool_id) {
        return fail("Ruvek approval no longer matches the staged tool call");
    }
    const auto hash = approval.preview.is_object() ? approval.preview.find("argumentHash") : approval.preview.end();
    if (!approval.preview.is_object() || hash == approval.preview.end() || !hash->is_string()) {
        return fail("Ruvek approval preview has no argument hash");
    }
    if (hash->get_ref<const std::string&>() != tool_runtime::argument_hash(call.arguments)) {
        return fail("Ruvek approval arguments changed after preview");
    }
    return {};
}

Result<types::RuvekToolApproval> RuvekStore::claim_tool_approval(std::string_view approval_id) {
    OperationScope scope(*this);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const types::RuvekToolApproval approval = TRY(tool_approval(approval_id));
    if (approval.status != "pending") return fail(std::string(NO_LONGER_PENDING));
    const types::RuvekRun waiting = TRY(run(approval.run_id));
    const types::RuvekToolCall staged = TRY(tool_call(approval.tool_call_id));
    TRY(check_staged_call(approval, waiting, staged));
    // One effect at a time per run: the first recorded effect requeues the
    // run, and a second one already running could then never be recorded.
    const std::optional<std::int64_t> executing = TRY(m_db.query_one(
        "SELECT COUNT(*) FROM ruvek_tool_approvals WHERE owner_account_ref = ?1 AND run_id = ?2"
        " AND status = 'executing'",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, approval.run_id));
    if (executing.value_or(0) > 0) return fail("Ruvek approval run already has an approved tool effect in progress");
    auto claimed = m_db.execute(
        "UPDATE ruvek_tool_approvals SET status = 'executing' WHERE owner_account_ref = ?1 AND approval_id = ?2"
        " AND status = 'pending'",
        m_owner, approval_id);
    if (!claimed) return fail("Unable to claim Ruvek tool approval: " + claimed.error());
    if (m_db.changes() != 1) return fail(std::string(NO_LONGER_PENDING));
    types::RuvekToolApproval out = TRY(tool_approval(approval_id));
    TRY(transaction.commit());
    return out;
}

Result<types::RuvekRun> RuvekStore::commit_approved_tool(std::string_view approval_id,
                                                         const tool_runtime::RuvekToolExecution& execution) {
    OperationScope scope(*this);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const types::RuvekToolApproval approval = TRY(tool_approval(approval_id));
    if (approval.status == "pending") return fail("Ruvek tool approval must be claimed before its effect runs");
    if (approval.status != "executing") return fail(std::string(NO_LONGER_PENDING));
    const types::RuvekRun waiting = TRY(run(approval.run_id));
    const types::RuvekToolCall staged = TRY(tool_call(approval.tool_call_id));
    TRY(check_staged_call(approval, waiting, staged));
    TRY(complete_tool_call(staged.tool_call_id, "completed", execution.output, std::nullopt));
    const std::vector<types::RuvekMessage> conversation_messages = TRY(messages(waiting.conversation_id));
    const types::RuvekMessage* result = nullptr;
    for (const types::RuvekMessage& m : conversation_messages) {
        if (m.run_id != waiting.run_id || m.role != "tool" || !m.metadata.is_object()) continue;
        const auto local = m.metadata.find("toolCallId");
        if (local != m.metadata.end() && local->is_string() &&
            local->get_ref<const std::string&>() == staged.tool_call_id) {
            result = &m;
            break;
        }
    }
    if (!result) return fail("Ruvek approval has no matching provider tool result");
    auto provider_text = json::write_compact(execution.provider_result);
    if (!provider_text) return fail("Unable to encode approved tool output: " + provider_text.error());
    TRY(replace_tool_result_message(*result, *provider_text));
    const std::string time = now();
    auto approved = m_db.execute(
        "UPDATE ruvek_tool_approvals SET status = 'approved', resolved_at = ?1 WHERE owner_account_ref = ?2"
        " AND approval_id = ?3 AND status = 'executing'",
        time, m_owner, approval_id);
    if (!approved) return fail("Unable to approve Ruvek tool effect: " + approved.error());
    if (m_db.changes() != 1) return fail(std::string(NO_LONGER_PENDING));
    json::Value proof = json::Value::object();
    proof["approvalId"] = approval.approval_id;
    proof["argumentHash"] = approval.preview.at("argumentHash");
    proof["effectCommitted"] = true;
    proof["toolId"] = approval.tool_id;
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = approval.run_id, .tool_call_id = approval.tool_call_id, .kind = "approval",
                       .status = "approved", .summary = "User approved the exact staged Ruvek tool effect",
                       .proof = std::move(proof)}));
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = approval.run_id, .tool_call_id = approval.tool_call_id, .kind = "tool",
                       .status = "completed", .summary = execution.summary, .proof = execution.proof}));
    types::RuvekRun resumed = TRY(resume_or_finish_approval_run(approval.run_id, "queued", std::nullopt, std::nullopt));
    TALIX_FAILPOINT("ruvek_store.approval_commit_written");
    TRY(transaction.commit());
    return resumed;
}

}  // namespace talix::ruvek::store
