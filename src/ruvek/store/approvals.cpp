#include "ruvek/store/approvals.h"

#include "base/failpoint.h"
#include "ruvek/provider/redact.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace {

constexpr std::string_view NO_LONGER_PENDING = "Ruvek tool approval is no longer pending";
constexpr std::string_view EFFECT_MAY_HAVE_RUN =
    "Approved Ruvek tool effect failed after it started; it may have happened and it was not run again";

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
    if (target == "queued") note_queued_here(m_owner, run_id);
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
    if (approval.status == "executing") {
        // Too late to keep the effect from running: the run stops right
        // after it instead, as a cancel does.
        TRY(transaction.commit());
        TRY(cancel_run(approval.run_id));
        return outcome(approval.run_id);
    }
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
                                      const types::RuvekToolCall& call, bool cancelling_allowed = false) {
    const bool waiting = run.status == "requires_action" ||
                         (cancelling_allowed && run.status == "cancelling" && run.cancellation_requested);
    if (!waiting) return fail("Ruvek approval run is not waiting for an action");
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
    // A run cancelled while the effect ran still records the effect.
    TRY(check_staged_call(approval, waiting, staged, true));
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
    types::RuvekRun resumed = waiting.status == "cancelling"
                                  ? TRY(finish_cancelled_approval_run(approval.run_id))
                                  : TRY(resume_or_finish_approval_run(approval.run_id, "queued", std::nullopt,
                                                                      std::nullopt));
    TALIX_FAILPOINT("ruvek_store.approval_commit_written");
    TRY(transaction.commit());
    return resumed;
}

Result<types::RuvekRun> RuvekStore::finish_cancelled_approval_run(std::string_view run_id) {
    OperationScope scope(*this);
    const std::string time = now();
    auto updated = m_db.execute(
        "UPDATE ruvek_runs SET status = 'cancelled', finished_at = ?1, updated_at = ?1"
        " WHERE owner_account_ref = ?2 AND run_id = ?3 AND status = 'cancelling'",
        time, m_owner, run_id);
    if (!updated) return fail("Unable to resolve Ruvek approval run: " + updated.error());
    if (m_db.changes() != 1) return fail("Ruvek approval run is no longer resumable");
    TRY(expire_sibling_approvals(run_id, time));
    TRY(set_run_exit_reason(run_id, "cancelled"));
    json::Value proof = json::Value::object();
    proof["runId"] = std::string(run_id);
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = std::string(run_id), .tool_call_id = std::nullopt, .kind = "run",
                       .status = "cancelled", .summary = "Ruvek run cancelled after its approved tool effect",
                       .proof = std::move(proof)}));
    return run(run_id);
}

Result<types::RuvekToolApproval> RuvekStore::release_tool_approval(std::string_view approval_id) {
    OperationScope scope(*this);
    auto released = m_db.execute(
        "UPDATE ruvek_tool_approvals SET status = 'pending' WHERE owner_account_ref = ?1 AND approval_id = ?2"
        " AND status = 'executing'",
        m_owner, approval_id);
    if (!released) return fail("Unable to release Ruvek tool approval: " + released.error());
    if (m_db.changes() != 1) return fail(std::string(NO_LONGER_PENDING));
    return tool_approval(approval_id);
}

Result<types::RuvekRunOutcome> RuvekStore::fail_claimed_approval(std::string_view approval_id,
                                                                 bool effect_may_have_run, std::string_view code,
                                                                 std::string_view message) {
    OperationScope scope(*this);
    const std::string redacted = provider::redact_sensitive(message);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const types::RuvekToolApproval approval = TRY(tool_approval(approval_id));
    if (approval.status != "executing") return fail(std::string(NO_LONGER_PENDING));
    const std::string time = now();
    if (effect_may_have_run) {
        auto failed = m_db.execute(
            "UPDATE ruvek_tool_approvals SET status = 'failed', resolved_at = ?1 WHERE owner_account_ref = ?2"
            " AND approval_id = ?3 AND status = 'executing'",
            time, m_owner, approval_id);
        if (!failed) return fail("Unable to record the failed Ruvek tool effect: " + failed.error());
        json::Value proof = json::Value::object();
        proof["approvalId"] = approval.approval_id;
        proof["effectMayHaveRun"] = true;
        proof["toolId"] = approval.tool_id;
        TRY(write_receipt(m_db, op_cipher(), m_owner,
                          {.run_id = approval.run_id, .tool_call_id = approval.tool_call_id, .kind = "approval",
                           .status = "failed", .summary = std::string(EFFECT_MAY_HAVE_RUN),
                           .proof = std::move(proof)}));
    } else {
        TRY(release_tool_approval(approval_id));
    }
    const types::RuvekRun current = TRY(run(approval.run_id));
    if (current.status == "requires_action" || current.status == "cancelling" || current.status == "queued" ||
        current.status == "running") {
        const std::string sealed = TRY(seal_json(op_cipher(), m_owner, "run", current.run_id, "errorMessage",
                                                 std::optional<std::string>(redacted)));
        auto ended = m_db.execute(
            "UPDATE ruvek_runs SET status = 'failed', error_code = ?1, error_message = NULL,"
            " error_message_ciphertext = ?2, finished_at = ?3, updated_at = ?3"
            " WHERE owner_account_ref = ?4 AND run_id = ?5 AND status = ?6",
            std::string(code), sealed, time, m_owner, current.run_id, current.status);
        if (!ended) return fail("Unable to transition Ruvek run: " + ended.error());
        if (m_db.changes() != 1) return fail("Ruvek run changed status while its transition was recorded");
        TRY(set_run_exit_reason(current.run_id, "provider_error(" + std::string(code) + ")"));
        TRY(expire_sibling_approvals(current.run_id, time));
        json::Value proof = json::Value::object();
        proof["code"] = std::string(code);
        proof["error"] = redacted;
        TRY(write_receipt(m_db, op_cipher(), m_owner,
                          {.run_id = current.run_id, .tool_call_id = std::nullopt, .kind = "run",
                           .status = "failed", .summary = "Ruvek turn failed", .proof = std::move(proof)}));
    }
    types::RuvekRunOutcome out = TRY(outcome(approval.run_id));
    TRY(transaction.commit());
    return out;
}

}  // namespace talix::ruvek::store
