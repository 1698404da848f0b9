#include "ruvek/store/interrupted_runs.h"

#include <vector>

#include "base/failpoint.h"
#include "crypto/sha256.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/text.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace {

struct ApprovalRecovery {
    std::string approval_id;
    std::string tool_call_id;
    std::string receipt_id;
    std::string sealed_receipt;
};

struct Recovery {
    std::string run_id;
    std::string status;  // as selected: the update holds only while it is unchanged
    std::string sealed_error;
    std::string receipt_id;
    std::string sealed_receipt;
    std::vector<ApprovalRecovery> approvals;  // left `executing`
};

Result<void> write(storage::Connection& db, const std::vector<Recovery>& recoveries, std::string_view owner,
                   const std::string& time) {
    auto update = TRY(db.prepare(
        "UPDATE ruvek_runs SET status = 'failed', error_code = 'runtime_interrupted', error_message = NULL,"
        " error_message_ciphertext = ?1, finished_at = ?2, updated_at = ?2"
        " WHERE owner_account_ref = ?3 AND run_id = ?4 AND status = ?5"));
    auto insert = TRY(db.prepare(
        "INSERT INTO ruvek_receipts (owner_account_ref, receipt_id, run_id, tool_call_id, kind, status, summary,"
        " proof_json, created_at, payload_ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, 'failed', '[sealed]', '{}',"
        " ?6, ?7) ON CONFLICT (owner_account_ref, receipt_id) DO NOTHING"));
    auto iterations = TRY(db.prepare(
        "UPDATE ruvek_run_iterations SET status = 'failed', finished_at = ?1"
        " WHERE owner_account_ref = ?2 AND run_id = ?3 AND status = 'running'"));
    auto approval = TRY(db.prepare(
        "UPDATE ruvek_tool_approvals SET status = 'failed', resolved_at = ?1"
        " WHERE owner_account_ref = ?2 AND approval_id = ?3 AND status = 'executing'"));
    // A failed run waits for nothing: approvals staged beside the cut one
    // would otherwise stay pending for good.
    auto siblings = TRY(db.prepare(
        "UPDATE ruvek_tool_approvals SET status = 'expired', resolved_at = ?1"
        " WHERE owner_account_ref = ?2 AND run_id = ?3 AND status = 'pending'"));
    for (const Recovery& r : recoveries) {
        update.reset();
        TRY(update.bind_all(r.sealed_error, time, owner, r.run_id, r.status));
        TRY(update.run());
        // A run another connection finished meanwhile keeps its own ending
        // and gets no interruption receipt.
        if (db.changes() != 1) continue;
        insert.reset();
        TRY(insert.bind_all(owner, r.receipt_id, r.run_id, std::optional<std::string>(), std::string("run"), time,
                            r.sealed_receipt));
        TRY(insert.run());
        iterations.reset();
        TRY(iterations.bind_all(time, owner, r.run_id));
        TRY(iterations.run());
        for (const ApprovalRecovery& a : r.approvals) {
            approval.reset();
            TRY(approval.bind_all(time, owner, a.approval_id));
            TRY(approval.run());
            if (db.changes() != 1) continue;
            insert.reset();
            TRY(insert.bind_all(owner, a.receipt_id, r.run_id, std::optional<std::string>(a.tool_call_id),
                                std::string("approval"), time, a.sealed_receipt));
            TRY(insert.run());
        }
        siblings.reset();
        TRY(siblings.bind_all(time, owner, r.run_id));
        TRY(siblings.run());
    }
    return {};
}

struct Selected {
    std::string run_id;
    std::string status;
};

struct ExecutingApproval {
    std::string approval_id;
    std::string run_id;
    std::string tool_call_id;
    std::string tool_id;
};

}  // namespace

std::string interruption_receipt_id(std::string_view run_id) {
    return "ruvek.receipt.interrupted." + talix::crypto::sha256_hex(run_id);
}

std::string interrupted_approval_receipt_id(std::string_view approval_id) {
    return "ruvek.receipt.interrupted-approval." + talix::crypto::sha256_hex(approval_id);
}

Result<void> mark_interrupted_runs(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                   std::string_view owner) {
    const std::vector<ExecutingApproval> executing = TRY(db.query_all(
        "SELECT approval_id, run_id, tool_call_id, tool_id FROM ruvek_tool_approvals WHERE owner_account_ref = ?1"
        " AND status = 'executing' ORDER BY approval_id",
        [](const storage::Statement& s) {
            return ExecutingApproval{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)};
        },
        owner));
    const std::vector<Selected> selected = TRY(db.query_all(
        // Every opening asks this: looked up by status, so an account's
        // history of ended runs is never stepped through ("+" keeps the
        // planner from walking every run for the order instead).
        "SELECT run_id, status FROM ruvek_runs r WHERE owner_account_ref = ?1 AND status IN ('queued', 'running',"
        " 'cancelling', 'requires_action') AND (status <> 'requires_action' OR EXISTS (SELECT 1 FROM"
        " ruvek_tool_approvals a WHERE a.owner_account_ref = r.owner_account_ref AND a.run_id = r.run_id"
        " AND a.status = 'executing')) ORDER BY +run_id",
        [](const storage::Statement& s) { return Selected{s.column_text(0), s.column_text(1)}; }, owner));
    std::vector<Selected> runs;
    for (const Selected& run : selected) {
        if (is_live_run(owner, run.run_id)) continue;
        // A queued run of this process waits for the thread that will take it.
        if (run.status == "queued" && is_queued_here(owner, run.run_id)) continue;
        runs.push_back(run);
    }
    if (runs.empty()) return {};
    const std::string time = now();
    std::vector<Recovery> recoveries;
    for (const Selected& run : runs) {
        Recovery r;
        r.run_id = run.run_id;
        r.status = run.status;
        for (const ExecutingApproval& e : executing) {
            if (e.run_id != run.run_id) continue;
            ApprovalRecovery a;
            a.approval_id = e.approval_id;
            a.tool_call_id = e.tool_call_id;
            a.receipt_id = interrupted_approval_receipt_id(e.approval_id);
            json::Value proof = json::Value::object();
            proof["approvalId"] = e.approval_id;
            proof["effectMayHaveRun"] = true;
            proof["toolId"] = e.tool_id;
            a.sealed_receipt = TRY(seal_json(cipher, owner, "receipt", a.receipt_id, "payload",
                                             ReceiptPayload{.summary = std::string(INTERRUPTED_EFFECT_MESSAGE),
                                                            .proof = std::move(proof)}));
            r.approvals.push_back(std::move(a));
        }
        const std::string_view message = r.approvals.empty() ? INTERRUPTED_ERROR_MESSAGE : INTERRUPTED_EFFECT_MESSAGE;
        r.sealed_error = TRY(seal_json(cipher, owner, "run", run.run_id, "errorMessage",
                                       std::optional<std::string>(message)));
        r.receipt_id = interruption_receipt_id(run.run_id);
        json::Value proof = json::Value::object();
        proof["code"] = INTERRUPTED_ERROR_CODE;
        proof["runId"] = run.run_id;
        r.sealed_receipt = TRY(seal_json(cipher, owner, "receipt", r.receipt_id, "payload",
                                         ReceiptPayload{.summary = std::string(INTERRUPTED_RECEIPT_SUMMARY),
                                                        .proof = std::move(proof)}));
        recoveries.push_back(std::move(r));
    }
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
        return fail("Unable to begin Ruvek interruption recovery: " + begun.error());
    }
    if (auto written = write(db, recoveries, owner, time); !written) {
        static_cast<void>(db.exec("ROLLBACK"));
        return written;
    }
    TALIX_FAILPOINT("ruvek_store.interrupted_runs_written");
    if (auto committed = db.exec("COMMIT"); !committed) {
        if (!db.is_autocommit()) static_cast<void>(db.exec("ROLLBACK"));
        return fail("Unable to commit Ruvek interruption recovery: " + committed.error());
    }
    return {};
}

}  // namespace talix::ruvek::store
