#include "ondova/artifacts/outbox.h"

#include <algorithm>

#include "accounts/account_authority.h"
#include "artifacts/record.h"
#include "common/ids.h"
#include "dispatcher/record_stream.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/outbox_hooks.h"
#include "ondova/ledger/store/outbox_rows.h"
#include "storage/sqlite.h"

namespace talix::ondova::artifacts {

namespace {

constexpr std::size_t RECEIPT_HASH_DIGITS = 24;

constexpr ledger::store::SealedOutbox ARTIFACT_OUTBOX_ROWS{ARTIFACT_OUTBOX_KIND, ARTIFACT_OUTBOX_RECORD_KIND,
                                                         ARTIFACT_OUTBOX_FIELD};

// The item's row: its text, its event's correlation id as the request id.
Result<void> write_artifact_item(ledger::store::OutboxRowWriter write, storage::Connection& db,
                                 crypto::ContinuityKeyStore& keys, std::string_view account_ref,
                                 const ArtifactOutboxItem& item) {
    const std::string text = TRY(write_artifact_outbox_item_text(item));
    const ledger::store::OutboxRowWrite row{item.receipt_id, item.event.correlation_id, item.event.origin.device_id,
                                            item.status,     text,                      item.created_at};
    return write(db, keys, ARTIFACT_OUTBOX_ROWS, account_ref, row);
}

// The reference is canonical and the expected one; the two refusals the
// save shares for the item's owner and the event's origin.
Result<void> require_owner(std::string_view reference, std::string_view account_ref) {
    TRY(accounts::ref::validate_account_ref(reference));
    if (reference != account_ref) return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    return {};
}

bool names_account(std::string_view reference, std::string_view account_ref) {
    return accounts::ref::validate_account_ref(reference).has_value() && reference == account_ref;
}

// The load's checks of one opened item against its row and the account.
Result<void> check_loaded_item(const ArtifactOutboxItem& item, std::string_view row_device,
                               std::string_view account_ref) {
    if (item.event.origin.device_id != row_device) return fail(std::string(ARTIFACT_OUTBOX_DEVICE_BINDING));
    if (!item.owner_account_ref) return fail(std::string(ARTIFACT_OUTBOX_OWNER_MISSING));
    if (!names_account(*item.owner_account_ref, account_ref)) return fail(std::string(ARTIFACT_OUTBOX_OWNER_BINDING));
    if (!names_account(item.event.origin.account_ref, account_ref))
        return fail(std::string(ARTIFACT_OUTBOX_ORIGIN_BINDING));
    const json::Value& data = item.event.payload.data;
    const auto owner = data.is_object() ? data.find("ownerAccountRef") : data.end();
    if (!data.is_object() || owner == data.end() || !owner->is_string())
        return fail(std::string(ARTIFACT_PAYLOAD_OWNER_MISSING));
    if (!names_account(owner->get_ref<const std::string&>(), account_ref))
        return fail(std::string(ARTIFACT_PAYLOAD_OWNER_BINDING));
    return {};
}

// Reads, checks and keeps each opened row's item.
std::function<Result<void>(const ledger::store::OpenedOutboxRow&)> collect_item(std::vector<ArtifactOutboxItem>& items,
                                                                                 const std::string& account) {
    return [&items, &account](const ledger::store::OpenedOutboxRow& row) -> Result<void> {
        auto item = read_artifact_outbox_item_text(row.text);
        if (!item) return fail(std::string(ARTIFACT_OUTBOX_UNDECODABLE));
        TRY(check_loaded_item(*item, row.device_id, account));
        items.push_back(std::move(*item));
        return {};
    };
}

}  // namespace

const dispatcher::RecordTable& record_table(const ArtifactOutboxItem*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using O = ArtifactOutboxItem;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&O::receipt_id>("receiptId", Presence::required),
        field<&O::idempotency_key>("idempotencyKey", Presence::required),
        field<&O::request_fingerprint>("requestFingerprint", Presence::required),
        field<&O::status>("status", Presence::required),
        field<&O::event>("event", Presence::required),
        field<&O::created_at>("createdAt", Presence::required),
        field<&O::updated_at>("updatedAt", Presence::required),
        field<&O::sync_receipt_id>("syncReceiptId", Presence::optional),
        field<&O::owner_account_ref>("ownerAccountRef", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactOutboxItem", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<ArtifactOutboxItem> read_artifact_outbox_item_text(std::string_view text) {
    return dispatcher::read_stream_text<ArtifactOutboxItem>(text);
}

Result<std::string> write_artifact_outbox_item_text(const ArtifactOutboxItem& item) {
    return dispatcher::write_text(item);
}

std::string artifact_outbox_receipt_id(std::string_view event_id) {
    return std::string(ARTIFACT_RECEIPT_PREFIX) + ledger::continuity_hash(event_id).substr(0, RECEIPT_HASH_DIGITS);
}

Result<void> save_artifact_outbox_under_authority(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                  std::string_view account_ref, const ArtifactOutboxItem& item) {
    if (!item.owner_account_ref) return fail(std::string(OUTBOX_LOCAL_ONLY));
    TRY(require_owner(*item.owner_account_ref, account_ref));
    TRY(require_owner(item.event.origin.account_ref, account_ref));
    return write_artifact_item(ledger::store::insert_sealed_outbox_row, db, keys, account_ref, item);
}

Result<std::vector<ArtifactOutboxItem>> load_artifact_outbox_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority) {
    const std::string& account = authority.owner_account_ref;
    std::vector<ArtifactOutboxItem> items;
    TRY(ledger::store::each_opened_outbox_row(db, keys, ARTIFACT_OUTBOX_ROWS, account, collect_item(items, account)));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return items;
}

Result<std::vector<ArtifactOutboxItem>> load_artifact_outbox_items_of_request(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view request_id) {
    const std::string& account = authority.owner_account_ref;
    std::vector<ArtifactOutboxItem> items;
    TRY(ledger::store::each_opened_outbox_row_of_request(db, keys, ARTIFACT_OUTBOX_ROWS, account, request_id,
                                                         collect_item(items, account)));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return items;
}

Result<std::size_t> acknowledge_artifact_outbox_events(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                       const accounts::authority::ActiveAccountAuthority& authority,
                                                       std::string_view stream_id,
                                                       const std::vector<std::string>& event_ids,
                                                       std::string_view sync_receipt_id) {
    auto items = TRY(load_artifact_outbox_under_authority(db, keys, authority));
    const std::string& account = authority.owner_account_ref;
    std::size_t marked = 0;
    for (ArtifactOutboxItem& item : items) {
        if (item.status == ARTIFACT_STATUS_DELIVERED || item.owner_account_ref != account ||
            item.event.stream_id != stream_id)
            continue;
        if (std::find(event_ids.begin(), event_ids.end(), item.event.event_id) == event_ids.end()) continue;
        item.status = std::string(ARTIFACT_STATUS_DELIVERED);
        item.sync_receipt_id = std::string(sync_receipt_id);
        item.updated_at = ::talix::now_rfc3339();
        TRY(write_artifact_item(ledger::store::rewrite_sealed_outbox_row, db, keys, account, item));
        ++marked;
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    return marked;
}

Result<void> acknowledge_ondova_artifact_outbox_events_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, std::string_view stream_id,
    const std::vector<std::string>& event_ids, std::string_view ack_id) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    TRY(acknowledge_artifact_outbox_events(db, keys, authority, stream_id, event_ids, ack_id));
    return {};
}

::talix::artifacts::ArtifactSyncReceipt artifact_sync_receipt(const ArtifactOutboxItem& item) {
    ::talix::artifacts::ArtifactSyncReceipt receipt;
    receipt.receipt_id = item.receipt_id;
    receipt.event_id = item.event.event_id;
    receipt.artifact_id = item.event.entity_id;
    receipt.revision = item.event.revision;
    receipt.status = item.status;
    receipt.event_type = item.event.payload.event_type;
    receipt.dispatch_dependency = std::string(ARTIFACT_DISPATCH_DEPENDENCY);
    receipt.sync_receipt_id = item.sync_receipt_id;
    receipt.updated_at = item.updated_at;
    receipt.owner_account_ref = item.owner_account_ref;
    return receipt;
}

Result<std::vector<::talix::artifacts::ArtifactSyncReceipt>> load_artifact_sync_receipts_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority) {
    const auto items = TRY(load_artifact_outbox_under_authority(db, keys, authority));
    std::vector<::talix::artifacts::ArtifactSyncReceipt> receipts;
    receipts.reserve(items.size());
    for (const auto& item : items) receipts.push_back(artifact_sync_receipt(item));
    return receipts;
}

Result<std::vector<::talix::artifacts::ArtifactSyncReceipt>> load_artifact_sync_receipts_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return load_artifact_sync_receipts_under_authority(db, keys, authority);
}

}  // namespace talix::ondova::artifacts
