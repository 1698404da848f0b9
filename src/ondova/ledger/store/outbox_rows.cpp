#include "ondova/ledger/store/outbox_rows.h"

#include <algorithm>

#include <vector>

#include "base/json.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/crypto/protected_field.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger::store {

namespace {

crypto::ContinuityFieldBinding outbox_row_binding(const SealedOutbox& outbox, std::string_view receipt_id,
                                                  std::string_view account_ref) {
    crypto::ContinuityFieldBinding binding;
    binding.revision = 1;
    binding.entity_id = std::string(receipt_id);
    binding.entity_type = std::string(outbox.record_kind);
    binding.field = std::string(outbox.field);
    binding.account_ref = std::string(account_ref);
    return binding;
}

Result<std::string> seal_outbox_row_text(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                         const SealedOutbox& outbox, std::string_view account_ref,
                                         const OutboxRowWrite& row) {
    auto binding = outbox_row_binding(outbox, row.receipt_id, account_ref);
    binding.source_device_id = std::string(row.device_id);
    return crypto::protect_continuity_text_with_store(db, keys, binding, row.text);
}

}  // namespace

Result<void> insert_sealed_outbox_row(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                      const SealedOutbox& outbox, std::string_view account_ref,
                                      const OutboxRowWrite& row) {
    const std::string sealed = TRY(seal_outbox_row_text(db, keys, outbox, account_ref, row));
    return db.execute_cached(
        "INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, status, "
        "receipt_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        account_ref, row.receipt_id, row.request_id, row.device_id, outbox.kind, row.status, sealed, row.created_at);
}

Result<void> rewrite_sealed_outbox_row(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                       const SealedOutbox& outbox, std::string_view account_ref,
                                       const OutboxRowWrite& row) {
    const std::string sealed = TRY(seal_outbox_row_text(db, keys, outbox, account_ref, row));
    return db.execute_cached(
        "UPDATE ondova_continuity_receipts SET status = ?1, receipt_json = ?2 "
        "WHERE owner_account_ref = ?3 AND receipt_id = ?4 AND kind = ?5",
        row.status, sealed, account_ref, row.receipt_id, outbox.kind);
}

namespace {

struct SealedRow {
    std::string receipt_id, device_id, receipt_json;
};

SealedRow sealed_row(const storage::Statement& row) {
    return SealedRow{row.column_text(0), row.column_text(1), row.column_text(2)};
}

Result<void> open_each(storage::Connection& db, crypto::ContinuityKeyStore& keys, const SealedOutbox& outbox,
                       std::string_view account_ref, std::vector<SealedRow> rows,
                       const std::function<Result<void>(const OpenedOutboxRow&)>& each) {
    // Each data key looked up and set up once for the walk.
    crypto::OpenedDataKeys opened(keys);
    crypto::TalixSensitiveFieldCipher cipher(opened);
    for (SealedRow& row : rows) {
        std::string text =
            TRY(cipher.reveal_text(db, outbox_row_binding(outbox, row.receipt_id, account_ref), row.receipt_json));
        TRY(each(OpenedOutboxRow{std::move(row.receipt_id), std::move(row.device_id), std::move(text)}));
    }
    return {};
}

}  // namespace

Result<void> each_opened_outbox_row(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                    const SealedOutbox& outbox, std::string_view account_ref,
                                    const std::function<Result<void>(const OpenedOutboxRow&)>& each) {
    auto rows = TRY(db.query_all_cached(
        "SELECT receipt_id, device_id, receipt_json FROM ondova_continuity_receipts "
        "WHERE owner_account_ref = ?1 AND kind = ?2 ORDER BY created_at DESC, rowid DESC",
        sealed_row, account_ref, outbox.kind));
    return open_each(db, keys, outbox, account_ref, std::move(rows), each);
}

Result<void> each_opened_outbox_row_of_request(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                               const SealedOutbox& outbox, std::string_view account_ref,
                                               std::string_view request_id,
                                               const std::function<Result<void>(const OpenedOutboxRow&)>& each) {
    auto rows = TRY(db.query_all_cached(
        "SELECT receipt_id, device_id, receipt_json FROM ondova_continuity_receipts "
        "WHERE owner_account_ref = ?1 AND kind = ?2 AND request_id = ?3 ORDER BY created_at DESC, rowid DESC",
        sealed_row, account_ref, outbox.kind, request_id));
    return open_each(db, keys, outbox, account_ref, std::move(rows), each);
}

Result<void> each_opened_outbox_row_of_requests(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                const SealedOutbox& outbox, std::string_view account_ref,
                                                const std::vector<std::string>& request_ids,
                                                const std::function<Result<void>(const OpenedOutboxRow&)>& each) {
    if (request_ids.empty()) return {};
    json::Value listed = json::Value::array();
    for (const std::string& request_id : request_ids) listed.push_back(request_id);
    const std::string ids = TRY(json::write_compact(listed));
    auto rows = TRY(db.query_all_cached(
        "SELECT receipt_id, device_id, receipt_json FROM ondova_continuity_receipts WHERE owner_account_ref = ?1 "
        "AND kind = ?2 AND request_id IN (SELECT value FROM json_each(?3)) ORDER BY created_at DESC, rowid DESC",
        sealed_row, account_ref, outbox.kind, ids));
    return open_each(db, keys, outbox, account_ref, std::move(rows), each);
}

Result<void> each_opened_outbox_row_of_receipts(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                const SealedOutbox& outbox, std::string_view account_ref,
                                                const std::vector<std::string>& receipt_ids,
                                                const std::function<Result<void>(const OpenedOutboxRow&)>& each) {
    std::vector<SealedRow> rows;
    for (auto it = receipt_ids.begin(); it != receipt_ids.end(); ++it) {
        const std::string& receipt_id = *it;
        // An id listed twice is one row.
        if (std::find(receipt_ids.begin(), it, receipt_id) != it) continue;
        auto row = TRY(db.query_one_cached(
            "SELECT receipt_id, device_id, receipt_json FROM ondova_continuity_receipts "
            "WHERE receipt_id = ?1 AND owner_account_ref = ?2 AND kind = ?3",
            sealed_row, receipt_id, account_ref, outbox.kind));
        if (row) rows.push_back(std::move(*row));
    }
    return open_each(db, keys, outbox, account_ref, std::move(rows), each);
}

}  // namespace talix::ondova::ledger::store
