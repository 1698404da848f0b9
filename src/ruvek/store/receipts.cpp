#include "ruvek/store/receipts.h"

#include "crypto/uuid.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/text.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace {

Result<std::vector<types::RuvekReceipt>> list(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                              std::string_view owner, const std::string& sql,
                                              std::optional<std::string_view> run_id) {
    auto stmt = TRY(db.prepare(sql));
    TRY(stmt.bind(1, owner));
    if (run_id) TRY(stmt.bind(2, *run_id));
    return stmt.query_all([&](const storage::Statement& row) { return row_to_receipt(row, cipher, owner); });
}

}  // namespace

Result<types::RuvekReceipt> row_to_receipt(const storage::Statement& row, const cipher::RuvekFieldCipher& cipher,
                                           std::string_view owner) {
    types::RuvekReceipt receipt;
    receipt.receipt_id = row.column_text(0);
    const std::string stored = TRY(required_ciphertext(row, 5));
    ReceiptPayload payload =
        TRY(open_json(cipher, owner, "receipt", receipt.receipt_id, "payload", stored, read_receipt_payload));
    receipt.run_id = row.column_optional_text(1);
    receipt.tool_call_id = row.column_optional_text(2);
    receipt.kind = row.column_text(3);
    receipt.status = row.column_text(4);
    receipt.summary = std::move(payload.summary);
    receipt.proof = std::move(payload.proof);
    receipt.created_at = row.column_text(6);
    return receipt;
}

Result<types::RuvekReceipt> write_receipt(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                          std::string_view owner, const ReceiptInput& input) {
    const std::string receipt_id = "ruvek.receipt." + talix::crypto::Uuid::random_v4().hyphenated();
    const std::string created_at = now();
    const std::string sealed =
        TRY(seal_json(cipher, owner, "receipt", receipt_id, "payload",
                      ReceiptPayload{.summary = input.summary, .proof = input.proof}));
    auto inserted = db.execute(
        "INSERT INTO ruvek_receipts (owner_account_ref, receipt_id, run_id, tool_call_id, kind, status, summary,"
        " proof_json, created_at, payload_ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '[sealed]', '{}', ?7, ?8)",
        owner, receipt_id, input.run_id, input.tool_call_id, input.kind, input.status, created_at, sealed);
    if (!inserted) return fail("Unable to store Ruvek receipt: " + inserted.error());
    auto read = db.query_one("SELECT " + std::string(RECEIPT_COLUMNS) +
                                 " FROM ruvek_receipts WHERE owner_account_ref = ?1 AND receipt_id = ?2",
                             [&](const storage::Statement& row) { return row_to_receipt(row, cipher, owner); }, owner,
                             receipt_id);
    if (!read) return fail("Unable to load Ruvek receipt: " + read.error());
    if (!*read) return fail("Unable to load Ruvek receipt: no rows returned");
    return std::move(**read);
}

Result<std::vector<types::RuvekReceipt>> recent_receipts(storage::Connection& db,
                                                         const cipher::RuvekFieldCipher& cipher,
                                                         std::string_view owner) {
    return list(db, cipher, owner,
                "SELECT " + std::string(RECEIPT_COLUMNS) +
                    " FROM ruvek_receipts WHERE owner_account_ref = ?1 ORDER BY created_at DESC, receipt_id DESC"
                    " LIMIT " + std::to_string(RECENT_RECEIPT_LIMIT),
                std::nullopt);
}

Result<std::vector<types::RuvekReceipt>> receipts_for_run(storage::Connection& db,
                                                          const cipher::RuvekFieldCipher& cipher,
                                                          std::string_view owner, std::string_view run_id) {
    return list(db, cipher, owner,
                "SELECT " + std::string(RECEIPT_COLUMNS) +
                    " FROM ruvek_receipts WHERE owner_account_ref = ?1 AND run_id = ?2"
                    " ORDER BY created_at ASC, receipt_id ASC",
                run_id);
}

}  // namespace talix::ruvek::store
