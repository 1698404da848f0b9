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

struct Recovery {
    std::string run_id;
    std::string sealed_error;
    std::string receipt_id;
    std::string sealed_receipt;
};

Result<void> write(storage::Connection& db, const std::vector<Recovery>& recoveries, std::string_view owner,
                   const std::string& time) {
    auto update = TRY(db.prepare(
        "UPDATE ruvek_runs SET status = 'failed', error_code = 'runtime_interrupted', error_message = NULL,"
        " error_message_ciphertext = ?1, finished_at = ?2, updated_at = ?2"
        " WHERE owner_account_ref = ?3 AND run_id = ?4 AND status IN ('running', 'cancelling')"));
    auto insert = TRY(db.prepare(
        "INSERT INTO ruvek_receipts (owner_account_ref, receipt_id, run_id, tool_call_id, kind, status, summary,"
        " proof_json, created_at, payload_ciphertext) VALUES (?1, ?2, ?3, NULL, 'run', 'failed', '[sealed]', '{}',"
        " ?4, ?5) ON CONFLICT (owner_account_ref, receipt_id) DO NOTHING"));
    for (const Recovery& r : recoveries) {
        update.reset();
        TRY(update.bind_all(r.sealed_error, time, owner, r.run_id));
        TRY(update.run());
        // A run another connection finished meanwhile keeps its own ending
        // and gets no interruption receipt.
        if (db.changes() != 1) continue;
        insert.reset();
        TRY(insert.bind_all(owner, r.receipt_id, r.run_id, time, r.sealed_receipt));
        TRY(insert.run());
    }
    return {};
}

}  // namespace

std::string interruption_receipt_id(std::string_view run_id) {
    return "ruvek.receipt.interrupted." + talix::crypto::sha256_hex(run_id);
}

Result<void> mark_interrupted_runs(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                   std::string_view owner) {
    const std::vector<std::string> selected = TRY(db.query_all(
        "SELECT run_id FROM ruvek_runs WHERE owner_account_ref = ?1 AND status IN ('running', 'cancelling')"
        " ORDER BY run_id",
        [](const storage::Statement& s) { return s.column_text(0); }, owner));
    std::vector<std::string> run_ids;
    for (const std::string& run_id : selected) {
        if (!is_live_run(owner, run_id)) run_ids.push_back(run_id);
    }
    if (run_ids.empty()) return {};
    const std::string time = now();
    std::vector<Recovery> recoveries;
    for (const std::string& run_id : run_ids) {
        Recovery r;
        r.run_id = run_id;
        r.sealed_error = TRY(seal_json(cipher, owner, "run", run_id, "errorMessage",
                                       std::optional<std::string>(INTERRUPTED_ERROR_MESSAGE)));
        r.receipt_id = interruption_receipt_id(run_id);
        json::Value proof = json::Value::object();
        proof["code"] = INTERRUPTED_ERROR_CODE;
        proof["runId"] = run_id;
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
