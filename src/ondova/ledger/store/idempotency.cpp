#include "ondova/ledger/store/idempotency.h"

#include "base/canonical_json.h"
#include "base/failpoint.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

crypto::ContinuityFieldBinding receipt_binding(std::string_view account, std::string_view device,
                                               std::string_view key) {
    std::string record_id(device);
    record_id += ':';
    record_id += key;
    return store::binding(record_id, "idempotency.receipt", "receipt", 1, account, device);
}

}  // namespace

bool is_terminal_append_status(std::string_view status) {
    return status == "accepted" || status == "replayed" || status == "accepted-with-conflicts";
}

Result<ContinuityPushCanonical> continuity_push_canonical(const ContinuityPush& push) {
    ContinuityPushCanonical out;
    out.text = TRY(json::canonical_json(to_value(push)));
    out.request_hash = continuity_hash(out.text);
    return out;
}

Result<std::string> continuity_push_request_hash(const ContinuityPush& push) {
    auto canonical = TRY(continuity_push_canonical(push));
    return std::move(canonical.request_hash);
}

Result<void> store_continuity_idempotency_record(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                 std::string_view account_ref, std::string_view trusted_device_id,
                                                 std::string_view idempotency_key, std::string_view request_hash,
                                                 std::string_view receipt_json, std::string_view created_at) {
    const std::string sealed =
        TRY(store::seal_text(db, keys, receipt_binding(account_ref, trusted_device_id, idempotency_key), receipt_json));
    TRY(db.execute(
        "INSERT INTO ondova_continuity_idempotency (owner_account_ref, trusted_device_id, idempotency_key, "
        "request_hash, receipt_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        std::string(account_ref), std::string(trusted_device_id), std::string(idempotency_key),
        std::string(request_hash), sealed, std::string(created_at)));
    TALIX_FAILPOINT("continuity.idempotency_stored");
    return {};
}

Result<std::optional<StoredContinuityIdempotency>> load_terminal_continuity_idempotency(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, std::string_view trusted_device_id,
    std::string_view idempotency_key) {
    const std::string account = TRY(store::active_account_ref(db));
    struct Row {
        std::string request_hash;
        std::string receipt_json;
    };
    const auto row = TRY(db.query_one(
        "SELECT request_hash, receipt_json FROM ondova_continuity_idempotency WHERE owner_account_ref = ?1 AND "
        "trusted_device_id = ?2 AND idempotency_key = ?3",
        [](const storage::Statement& r) { return Row{r.column_text(0), r.column_text(1)}; }, account,
        std::string(trusted_device_id), std::string(idempotency_key)));
    if (!row) return std::nullopt;
    std::string opened =
        TRY(store::open_text(db, keys, receipt_binding(account, trusted_device_id, idempotency_key), row->receipt_json));
    const auto receipt = decode_append_receipt_text(opened);
    if (!receipt) return fail("Unable to read saved continuity receipt: " + receipt.error());
    if (is_terminal_append_status(receipt->status)) {
        return StoredContinuityIdempotency{row->request_hash, std::move(opened)};
    }
    const std::string again = TRY(store::active_account_ref(db));
    auto discarded = db.execute(
        "DELETE FROM ondova_continuity_idempotency WHERE owner_account_ref = ?1 AND trusted_device_id = ?2 AND "
        "idempotency_key = ?3",
        again, std::string(trusted_device_id), std::string(idempotency_key));
    if (!discarded) return fail("Unable to discard non-terminal continuity idempotency row: " + discarded.error());
    return std::nullopt;
}

Result<bool> continuity_push_idempotency_receipt_matches(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                         std::string_view trusted_device_id,
                                                         std::string_view idempotency_key,
                                                         const ContinuityPush& push) {
    const std::string request_hash = TRY(continuity_push_request_hash(push));
    return continuity_push_idempotency_receipt_matches(db, keys, trusted_device_id, idempotency_key, push,
                                                       request_hash);
}

Result<bool> continuity_push_idempotency_receipt_matches(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                         std::string_view trusted_device_id,
                                                         std::string_view idempotency_key,
                                                         const ContinuityPush& push, std::string_view request_hash) {
    const auto stored = TRY(load_terminal_continuity_idempotency(db, keys, trusted_device_id, idempotency_key));
    if (!stored || stored->request_hash != request_hash) return false;
    const auto receipt = decode_append_receipt_text(stored->receipt_json);
    if (!receipt) return fail("Unable to read saved continuity receipt: " + receipt.error());
    return receipt->trusted_device_id == trusted_device_id && receipt->request_id == push.request_id;
}

}  // namespace talix::ondova::ledger
