// The desktop outbox: one sealed receipt row of kind "desktop-outbox" per
// event this desktop signs for the phone, kept until the phone's signed
// acknowledgement covers it. Saving, the whole list (with each message's
// dispatch state joined in), the lookup by idempotency key, the re-queue and
// the acknowledgement, and the execution retry of a blocked dispatch. The
// caller's thread and connection; the two commands open their own workspace
// and take the account-authority transition lock, and ring the phone only
// after releasing it and closing their connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/messages/records.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}

namespace talix::ondova::messages {

inline constexpr std::string_view OUTBOX_UNDECODABLE = "Unable to decode protected desktop message outbox item.";
inline constexpr std::string_view OUTBOX_DEVICE_BINDING =
    "continuity_data_unavailable: protected outbox device binding failed";
inline constexpr std::string_view OUTBOX_ACCOUNT_BINDING =
    "continuity_data_unavailable: protected outbox account binding failed";
inline constexpr std::string_view OUTBOX_EVENT_NOT_FOUND = "The requested desktop outbox event was not found.";
inline constexpr std::string_view OUTBOX_DELIVERED_FINAL = "Delivered desktop outbox events cannot be requeued.";
inline constexpr std::string_view EXECUTION_NOT_RETRYABLE = "Only blocked, unexecuted messages can retry execution.";

inline constexpr std::size_t MESSAGES_RECEIPT_HASH_DIGITS = 24;

// The receipt id of the outbox item of an event: "receipt.outbox." and the
// start of the event id's hash.
[[nodiscard]] std::string messages_outbox_receipt_id(std::string_view event_id);

// Seals the item under its receipt id and origin device and inserts its row
// (a receipt id already taken fails with the database's constraint text).
// Inside the caller's transaction.
[[nodiscard]] Result<void> save_outbox_under_authority(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                       std::string_view owner_account_ref,
                                                       const OndovaMessagesOutboxItem& item);

// The account's items, newest first, every one opened and checked against
// its row's device and the authority's account; with a conversation id only
// those whose payload names it. The first bad row fails the whole list.
[[nodiscard]] Result<std::vector<OndovaMessagesOutboxItem>> load_ondova_messages_outbox_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, const std::optional<std::string>& conversation_id);
// The same with the production keyring behind a cache of its own.
[[nodiscard]] Result<std::vector<OndovaMessagesOutboxItem>> load_ondova_messages_outbox_under_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const std::optional<std::string>& conversation_id);

// Whether the account's outbox holds an item still on its way to the phone
// ("queued", "pending", "sending" or "retryable"), asked of the rows' plain
// status through their lookup index: no item is read or opened, so the
// answer costs the same however long the outbox has grown.
[[nodiscard]] Result<bool> outbox_has_pending_items(storage::Connection& db, std::string_view owner_account_ref);

// The first listed item signed by `device_id` under `idempotency_key`.
[[nodiscard]] std::optional<OndovaMessagesOutboxItem> find_outbox_by_key(
    const std::vector<OndovaMessagesOutboxItem>& items, std::string_view device_id, std::string_view idempotency_key);
[[nodiscard]] Result<std::optional<OndovaMessagesOutboxItem>> find_outbox_by_key_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view device_id,
    std::string_view idempotency_key);

// Sets the listed event's item back to "queued" (not a delivered one) inside
// the caller's immediate transaction; the item as it now stands.
[[nodiscard]] Result<OndovaMessagesOutboxItem> retry_ondova_messages_outbox_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view event_id);

// Marks every not yet delivered item of `stream_id` whose event is listed
// delivered under `ack_id`, and its message row; the number marked.
[[nodiscard]] Result<std::uint64_t> acknowledge_outbox_events(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                              const accounts::authority::ActiveAccountAuthority& authority,
                                                              std::string_view stream_id,
                                                              const std::vector<std::string>& event_ids,
                                                              std::string_view ack_id);

// The commands: the re-queued item as the interface receives it; nothing.
[[nodiscard]] Result<json::Ordered> retry_ondova_messages_outbox(std::string event_id);
[[nodiscard]] Result<void> retry_ondova_message_execution(std::string event_id);

}  // namespace talix::ondova::messages
