#include "ondova/messages/outbox.h"

#include <algorithm>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/messages/command_session.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/outbox_hooks.h"
#include "ondova/ledger/store/outbox_rows.h"
#include "ondova/message_dispatch/dispatch.h"
#include "ondova/outbound.h"
#include "storage/sqlite.h"

namespace talix::ondova::messages {

namespace {

constexpr ledger::store::SealedOutbox MESSAGES_OUTBOX_ROWS{OUTBOX_KIND, OUTBOX_RECORD_KIND, OUTBOX_FIELD};

// The item's row: its text, its payload's request id (none: empty) as the
// request id.
Result<void> write_messages_item(ledger::store::OutboxRowWriter write, storage::Connection& db,
                                 crypto::ContinuityKeyStore& keys, std::string_view account_ref,
                                 const OndovaMessagesOutboxItem& item) {
    const std::string text = TRY(write_outbox_item_text(item));
    const std::string request_id = payload_text(item.event, "requestId").value_or(std::string());
    const ledger::store::OutboxRowWrite row{item.receipt_id, request_id, item.event.origin.device_id,
                                            item.status,     text,       item.created_at};
    return write(db, keys, MESSAGES_OUTBOX_ROWS, account_ref, row);
}

// The item an opened row holds, checked against the row's device and the
// account.
Result<OndovaMessagesOutboxItem> opened_outbox_item(const ledger::store::OpenedOutboxRow& row,
                                                    const std::string& account) {
    auto item = read_outbox_item_text(row.text);
    if (!item) return fail(std::string(OUTBOX_UNDECODABLE));
    if (item->event.origin.device_id != row.device_id) return fail(std::string(OUTBOX_DEVICE_BINDING));
    if (!accounts::ref::validate_account_ref(item->event.origin.account_ref) ||
        item->event.origin.account_ref != account)
        return fail(std::string(OUTBOX_ACCOUNT_BINDING));
    return std::move(*item);
}

}  // namespace

std::string messages_outbox_receipt_id(std::string_view event_id) {
    return "receipt.outbox." + ledger::continuity_hash(event_id).substr(0, MESSAGES_RECEIPT_HASH_DIGITS);
}

Result<void> save_outbox_under_authority(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                         std::string_view owner_account_ref, const OndovaMessagesOutboxItem& item) {
    TRY(accounts::ref::validate_account_ref(item.event.origin.account_ref));
    if (item.event.origin.account_ref != owner_account_ref)
        return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    return write_messages_item(ledger::store::insert_sealed_outbox_row, db, keys, owner_account_ref, item);
}

Result<std::vector<OndovaMessagesOutboxItem>> load_ondova_messages_outbox_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, const std::optional<std::string>& conversation_id) {
    const std::string& account = authority.owner_account_ref;
    std::vector<OndovaMessagesOutboxItem> items;
    TRY(ledger::store::each_opened_outbox_row(
        db, keys, MESSAGES_OUTBOX_ROWS, account, [&](const ledger::store::OpenedOutboxRow& row) -> Result<void> {
            auto item = TRY(opened_outbox_item(row, account));
            if (conversation_id && payload_text(item.event, "conversationId") != *conversation_id) return {};
            const auto execution = TRY(db.query_one_cached(
                "SELECT state, detail FROM ondova_message_dispatch "
                "WHERE owner_account_ref = ?1 AND message_event_id = ?2",
                [](const storage::Statement& r) { return std::make_pair(r.column_text(0), r.column_text(1)); },
                account, item.event.event_id));
            if (execution) {
                item.execution_state = execution->first;
                item.execution_detail = execution->second;
            }
            items.push_back(std::move(item));
            return {};
        }));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return items;
}

Result<std::vector<OndovaMessagesOutboxItem>> load_ondova_messages_outbox_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const std::optional<std::string>& conversation_id) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return load_ondova_messages_outbox_under_authority(db, keys, authority, conversation_id);
}

Result<bool> outbox_has_pending_items(storage::Connection& db, std::string_view owner_account_ref) {
    // Every status of an item still on its way, each one index seek.
    const auto found = TRY(db.query_one_cached(
        "SELECT EXISTS(SELECT 1 FROM ondova_continuity_receipts WHERE owner_account_ref = ?1 AND kind = ?2 AND "
        "status IN ('queued', 'pending', 'sending', 'retryable'))",
        [](const storage::Statement& row) { return row.column_int64(0) != 0; }, owner_account_ref, OUTBOX_KIND));
    return found.value_or(false);
}

std::optional<OndovaMessagesOutboxItem> find_outbox_by_key(const std::vector<OndovaMessagesOutboxItem>& items,
                                                           std::string_view device_id,
                                                           std::string_view idempotency_key) {
    for (const auto& item : items)
        if (item.event.origin.device_id == device_id && item.idempotency_key == idempotency_key) return item;
    return std::nullopt;
}

Result<std::optional<OndovaMessagesOutboxItem>> find_outbox_by_key_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view device_id,
    std::string_view idempotency_key) {
    const auto items = TRY(load_ondova_messages_outbox_under_authority(db, keys, authority, std::nullopt));
    return find_outbox_by_key(items, device_id, idempotency_key);
}

Result<OndovaMessagesOutboxItem> retry_ondova_messages_outbox_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view event_id) {
    const auto items = TRY(load_ondova_messages_outbox_under_authority(db, keys, authority, std::nullopt));
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const OndovaMessagesOutboxItem& item) { return item.event.event_id == event_id; });
    if (found == items.end()) return fail(std::string(OUTBOX_EVENT_NOT_FOUND));
    if (found->status == STATUS_DELIVERED) return fail(std::string(OUTBOX_DELIVERED_FINAL));
    OndovaMessagesOutboxItem item = *found;
    item.status = std::string(STATUS_QUEUED);
    item.last_error.reset();
    item.updated_at = now_rfc3339();
    TRY(write_messages_item(ledger::store::rewrite_sealed_outbox_row, db, keys, authority.owner_account_ref, item));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return item;
}

Result<std::uint64_t> acknowledge_outbox_events(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                const accounts::authority::ActiveAccountAuthority& authority,
                                                std::string_view stream_id, const std::vector<std::string>& event_ids,
                                                std::string_view ack_id) {
    const std::string& account = authority.owner_account_ref;
    // Each item's receipt id follows from its event id: only the items the
    // acknowledgement names are read and opened, however long the outbox.
    std::vector<std::string> receipt_ids;
    receipt_ids.reserve(event_ids.size());
    for (const std::string& event_id : event_ids) receipt_ids.push_back(messages_outbox_receipt_id(event_id));
    std::vector<OndovaMessagesOutboxItem> items;
    TRY(ledger::store::each_opened_outbox_row_of_receipts(
        db, keys, MESSAGES_OUTBOX_ROWS, account, receipt_ids,
        [&](const ledger::store::OpenedOutboxRow& row) -> Result<void> {
            auto item = TRY(opened_outbox_item(row, account));
            items.push_back(std::move(item));
            return {};
        }));
    std::uint64_t marked = 0;
    for (OndovaMessagesOutboxItem& item : items) {
        if (item.status == STATUS_DELIVERED || item.event.stream_id != stream_id) continue;
        if (std::find(event_ids.begin(), event_ids.end(), item.event.event_id) == event_ids.end()) continue;
        item.status = std::string(STATUS_DELIVERED);
        item.last_error.reset();
        item.sync_receipt_id = std::string(ack_id);
        item.updated_at = now_rfc3339();
        TRY(write_messages_item(ledger::store::rewrite_sealed_outbox_row, db, keys, authority.owner_account_ref, item));
        TRY(db.execute_cached(
            "UPDATE ondova_continuity_messages SET status = 'delivered' WHERE owner_account_ref = ?1 AND message_id = ?2",
            authority.owner_account_ref, item.event.entity_id));
        ++marked;
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    return marked;
}

Result<void> acknowledge_ondova_messages_outbox_events_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, std::string_view stream_id,
    const std::vector<std::string>& event_ids, std::string_view ack_id) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    TRY(acknowledge_outbox_events(db, keys, authority, stream_id, event_ids, ack_id));
    return {};
}

Result<json::Ordered> retry_ondova_messages_outbox(std::string event_id) {
    OndovaMessagesOutboxItem item;
    {
        auto db = TRY(open_messages_workspace());
        const auto guard = TRY(accounts::authority::transition());
        const auto authority = TRY(signed_in_authority(db));
        crypto::OsContinuityKeyStore keyring;
        crypto::OperationKeyCache keys(keyring);
        TRY(db.exec("BEGIN IMMEDIATE"));
        auto retried = retry_ondova_messages_outbox_under_authority(db, keys, authority, event_id);
        if (!retried) {
            static_cast<void>(db.exec("ROLLBACK"));
            return fail(retried.error());
        }
        TRY(db.exec("COMMIT"));
        item = std::move(*retried);
    }
    outbound::notify_peer_outbox_enqueued(item.event.event_id);
    return outbox_item_json(item);
}

Result<void> retry_ondova_message_execution(std::string event_id) {
    {
        auto db = TRY(open_messages_workspace());
        const auto guard = TRY(accounts::authority::transition());
        const auto authority = TRY(signed_in_authority(db));
        const std::uint64_t changed =
            TRY(message_dispatch::retry_blocked_dispatch(db, authority.owner_account_ref, event_id));
        if (changed != 1) return fail(std::string(EXECUTION_NOT_RETRYABLE));
    }
    outbound::notify_peer_outbox_enqueued(event_id);
    return {};
}

}  // namespace talix::ondova::messages
