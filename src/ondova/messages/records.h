// The records of the desktop's phone messages: the outbound message request
// and the desktop outbox item, with their one reader each (object and array
// forms, strict about repeated and missing members), the message identifier
// rule and the fixed texts the outbox writes. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::messages {

inline constexpr std::string_view OUTBOX_DISPATCH_DEPENDENCY =
    "Waiting for an authenticated Ondova pull and matching signed acknowledgement";
inline constexpr std::string_view OUTBOX_KIND = "desktop-outbox";
inline constexpr std::string_view OUTBOX_RECORD_KIND = "receipt.desktop-outbox";
inline constexpr std::string_view OUTBOX_FIELD = "receipt";
inline constexpr std::string_view STATUS_QUEUED = "queued";
inline constexpr std::string_view STATUS_DELIVERED = "delivered";
inline constexpr std::string_view STATUS_COMPLETE = "complete";
inline constexpr std::string_view MESSAGES_DOMAIN = "conversations.messages";
inline constexpr std::string_view TRANSFER_SELF = "transfer.self";
inline constexpr std::size_t MAX_MESSAGE_IDENTIFIER_BYTES = 256;

// 1 to 256 bytes, each an ASCII letter, digit, "-", ".", ":" or "_" (so never
// blank). Nothing is trimmed.
[[nodiscard]] bool is_message_identifier(std::string_view value);
// "{field} is not a continuity contract identifier" unless it holds.
[[nodiscard]] Result<void> require_message_identifier(std::string_view value, std::string_view field);

// A message the desktop writes into a phone conversation, as the interface
// (or a desktop agent's reply) hands it over. Values stay as they arrive.
struct OndovaOutboundMessageInput {
    std::string conversation_id;
    std::string stream_id;
    std::string text;
    std::string idempotency_key;
    std::optional<std::string> format;
    std::optional<std::string> message_id;
    std::optional<std::string> request_id;
    std::optional<std::string> reply_to_message_id;
    std::optional<std::string> sender_agent_id;
    std::optional<std::string> correlation_id;
    std::optional<std::string> causation_id;
    std::vector<std::string> attachment_ids;

    friend bool operator==(const OndovaOutboundMessageInput&, const OndovaOutboundMessageInput&) = default;
};
const dispatcher::RecordTable& record_table(const OndovaOutboundMessageInput*);
// The command argument reader (throws the reader's sentence).
void from_json(const json::Value& value, OndovaOutboundMessageInput& out);

// One desktop-signed event kept until the phone acknowledges it.
struct OndovaMessagesOutboxItem {
    std::string receipt_id;
    std::string idempotency_key;
    std::string request_fingerprint;
    std::string status;
    std::int64_t attempt_count = 0;
    std::optional<std::string> last_error;
    std::string dispatch_dependency{OUTBOX_DISPATCH_DEPENDENCY};
    std::optional<std::string> execution_state;
    std::optional<std::string> execution_detail;
    ledger::ContinuityEventEnvelope event;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> sync_receipt_id;

    friend bool operator==(const OndovaMessagesOutboxItem&, const OndovaMessagesOutboxItem&) = default;
};
const dispatcher::RecordTable& record_table(const OndovaMessagesOutboxItem*);

// The dependency text an item carries (and a stored item without one reads).
[[nodiscard]] std::string outbox_dispatch_dependency();

// A stored item's opened text: one object, nothing but white space around
// it, no member twice, every required member present.
[[nodiscard]] Result<OndovaMessagesOutboxItem> read_outbox_item_text(std::string_view text);
// The compact text in declared order, optional members as null.
[[nodiscard]] Result<std::string> write_outbox_item_text(const OndovaMessagesOutboxItem& item);
// The item as the interface receives it.
[[nodiscard]] json::Ordered outbox_item_json(const OndovaMessagesOutboxItem& item);

// The request from a parsed value (the object or the array of 4 to 12
// values), or the reader's sentence.
[[nodiscard]] Result<OndovaOutboundMessageInput> read_outbound_input(const json::Value& value);
// The request from JSON text, read in one pass (a repeated member refused).
[[nodiscard]] Result<OndovaOutboundMessageInput> read_outbound_input_text(std::string_view text);

// The string member `name` of the event's payload data, none otherwise.
[[nodiscard]] std::optional<std::string> payload_text(const ledger::ContinuityEventEnvelope& event,
                                                      std::string_view name);

}  // namespace talix::ondova::messages
