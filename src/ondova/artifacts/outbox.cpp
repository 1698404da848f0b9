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

// What the load checks of one opened item: its origin device and account,
// its owner and the owner its event's payload names (none when the payload
// is not an object or names none).
struct ItemBinding {
    std::string_view origin_device;
    const std::optional<std::string>& owner;
    std::string_view origin_account;
    const json::Value* payload_owner;
};

// The load's checks of one opened item against its row and the account.
Result<void> check_loaded_item(const ItemBinding& item, std::string_view row_device, std::string_view account_ref) {
    if (item.origin_device != row_device) return fail(std::string(ARTIFACT_OUTBOX_DEVICE_BINDING));
    if (!item.owner) return fail(std::string(ARTIFACT_OUTBOX_OWNER_MISSING));
    if (!names_account(*item.owner, account_ref)) return fail(std::string(ARTIFACT_OUTBOX_OWNER_BINDING));
    if (!names_account(item.origin_account, account_ref)) return fail(std::string(ARTIFACT_OUTBOX_ORIGIN_BINDING));
    if (item.payload_owner == nullptr || !item.payload_owner->is_string())
        return fail(std::string(ARTIFACT_PAYLOAD_OWNER_MISSING));
    if (!names_account(item.payload_owner->get_ref<const std::string&>(), account_ref))
        return fail(std::string(ARTIFACT_PAYLOAD_OWNER_BINDING));
    return {};
}

ItemBinding item_binding(const ArtifactOutboxItem& item) {
    const json::Value& data = item.event.payload.data;
    const auto owner = data.is_object() ? data.find("ownerAccountRef") : data.end();
    return ItemBinding{item.event.origin.device_id, item.owner_account_ref, item.event.origin.account_ref,
                       owner == data.end() ? nullptr : &*owner};
}

// The members of a stored item that its receipt shows and the load checks;
// the rest of it (the event's clock, hashes and signature, and the record its
// payload carries) is passed over without being kept.
struct ReceiptPayloadData {
    json::Value owner_account_ref;  // null when absent
};
struct ReceiptPayload {
    std::string event_type;
    std::optional<ReceiptPayloadData> data;  // none when null
};
struct ReceiptOrigin {
    std::string account_ref;
    std::string device_id;
};
struct ReceiptEvent {
    std::string event_id;
    std::string entity_id;
    std::int64_t revision = 0;
    ReceiptOrigin origin;
    ReceiptPayload payload;
};
struct ReceiptItem {
    std::string receipt_id;
    std::string status;
    ReceiptEvent event;
    std::string updated_at;
    std::optional<std::string> sync_receipt_id;
    std::optional<std::string> owner_account_ref;
};

const dispatcher::RecordTable& record_table(const ReceiptPayloadData*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        dispatcher::field<&ReceiptPayloadData::owner_account_ref>("ownerAccountRef", dispatcher::Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ContinuityPayloadData", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ReceiptPayload*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&ReceiptPayload::event_type>("eventType", Presence::required),
        field<&ReceiptPayload::data>("data", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ContinuityDomainEvent", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ReceiptOrigin*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&ReceiptOrigin::account_ref>("accountRef", Presence::required),
        field<&ReceiptOrigin::device_id>("deviceId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ContinuityOrigin", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ReceiptEvent*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using E = ReceiptEvent;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&E::event_id>("eventId", Presence::required),   field<&E::entity_id>("entityId", Presence::required),
        field<&E::revision>("revision", Presence::required),  field<&E::origin>("origin", Presence::required),
        field<&E::payload>("payload", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ContinuityEventEnvelope", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ReceiptItem*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = ReceiptItem;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::receipt_id>("receiptId", Presence::required),
        field<&R::status>("status", Presence::required),
        field<&R::event>("event", Presence::required),
        field<&R::updated_at>("updatedAt", Presence::required),
        field<&R::sync_receipt_id>("syncReceiptId", Presence::optional),
        field<&R::owner_account_ref>("ownerAccountRef", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"ArtifactOutboxItem", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

ItemBinding item_binding(const ReceiptItem& item) {
    const ReceiptEvent& event = item.event;
    return ItemBinding{event.origin.device_id, item.owner_account_ref, event.origin.account_ref,
                       event.payload.data ? &event.payload.data->owner_account_ref : nullptr};
}

// Reads, checks and keeps each opened row's item.
std::function<Result<void>(const ledger::store::OpenedOutboxRow&)> collect_item(std::vector<ArtifactOutboxItem>& items,
                                                                                 const std::string& account) {
    return [&items, &account](const ledger::store::OpenedOutboxRow& row) -> Result<void> {
        auto item = read_artifact_outbox_item_text(row.text);
        if (!item) return fail(std::string(ARTIFACT_OUTBOX_UNDECODABLE));
        TRY(check_loaded_item(item_binding(*item), row.device_id, account));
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
    const std::string& account = authority.owner_account_ref;
    // Each item's receipt id follows from its event id: only the items the
    // acknowledgement names are read and opened, however long the outbox.
    std::vector<std::string> receipt_ids;
    receipt_ids.reserve(event_ids.size());
    for (const std::string& event_id : event_ids) receipt_ids.push_back(artifact_outbox_receipt_id(event_id));
    std::vector<ArtifactOutboxItem> items;
    TRY(ledger::store::each_opened_outbox_row_of_receipts(db, keys, ARTIFACT_OUTBOX_ROWS, account, receipt_ids,
                                                          collect_item(items, account)));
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

namespace {

// Opens and checks each row as the whole load checks it, keeping only what
// the receipt shows; `keep` chooses by the receipt's artifact id.
std::function<Result<void>(const ledger::store::OpenedOutboxRow&)> collect_receipt(
    std::vector<::talix::artifacts::ArtifactSyncReceipt>& receipts, const std::string& account,
    const std::function<bool(std::string_view)>& keep = {}) {
    return [&receipts, &account, keep](const ledger::store::OpenedOutboxRow& row) -> Result<void> {
        auto item = dispatcher::read_stream_text<ReceiptItem>(row.text);
        if (!item) return fail(std::string(ARTIFACT_OUTBOX_UNDECODABLE));
        TRY(check_loaded_item(item_binding(*item), row.device_id, account));
        if (keep && !keep(item->event.entity_id)) return {};
        ::talix::artifacts::ArtifactSyncReceipt& receipt = receipts.emplace_back();
        receipt.receipt_id = std::move(item->receipt_id);
        receipt.event_id = std::move(item->event.event_id);
        receipt.artifact_id = std::move(item->event.entity_id);
        receipt.revision = item->event.revision;
        receipt.status = std::move(item->status);
        receipt.event_type = std::move(item->event.payload.event_type);
        receipt.dispatch_dependency = std::string(ARTIFACT_DISPATCH_DEPENDENCY);
        receipt.sync_receipt_id = std::move(item->sync_receipt_id);
        receipt.updated_at = std::move(item->updated_at);
        receipt.owner_account_ref = std::move(item->owner_account_ref);
        return {};
    };
}

}  // namespace

Result<std::vector<::talix::artifacts::ArtifactSyncReceipt>> load_artifact_sync_receipts_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority) {
    const std::string& account = authority.owner_account_ref;
    std::vector<::talix::artifacts::ArtifactSyncReceipt> receipts;
    TRY(ledger::store::each_opened_outbox_row(db, keys, ARTIFACT_OUTBOX_ROWS, account,
                                              collect_receipt(receipts, account)));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return receipts;
}

Result<std::vector<::talix::artifacts::ArtifactSyncReceipt>> load_artifact_sync_receipts_of_artifacts(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, const std::vector<ArtifactRequest>& artifacts) {
    const std::string& account = authority.owner_account_ref;
    std::vector<std::string> request_ids;
    for (const ArtifactRequest& artifact : artifacts) {
        if (std::find(request_ids.begin(), request_ids.end(), artifact.request_id) == request_ids.end())
            request_ids.push_back(artifact.request_id);
    }
    // A request id several records share carries the events of each: only
    // those of the listed artifacts are kept.
    const std::function<bool(std::string_view)> keep = [&](std::string_view artifact_id) {
        return std::any_of(artifacts.begin(), artifacts.end(),
                           [&](const ArtifactRequest& a) { return a.artifact_id == artifact_id; });
    };
    std::vector<::talix::artifacts::ArtifactSyncReceipt> receipts;
    TRY(ledger::store::each_opened_outbox_row_of_requests(db, keys, ARTIFACT_OUTBOX_ROWS, account, request_ids,
                                                          collect_receipt(receipts, account, keep)));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return receipts;
}

Result<std::vector<::talix::artifacts::ArtifactSyncReceipt>> load_artifact_sync_receipts_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return load_artifact_sync_receipts_under_authority(db, keys, authority);
}

}  // namespace talix::ondova::artifacts
