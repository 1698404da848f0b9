// One phone conversation read whole (its summary, messages oldest first with
// their provenance, the three kinds of cards, the receipts its tool cards
// name, its messages' attachments and its outbox items) and the Messages
// list snapshot. The row mappers are pure so they can be fed any row; the
// loaders are bound to the authority's account and read only. The caller's
// thread and connection; the two commands open their own workspace and hold
// the account-authority transition lock while they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/messages/reads.h"
#include "ondova/messages/records.h"

namespace talix::ondova::messages {

inline constexpr std::string_view CONVERSATION_NOT_FOUND = "The requested continuity conversation was not found.";
inline constexpr std::string_view SNAPSHOT_DEGRADED_CODE = "continuity_snapshot_degraded";
inline constexpr std::string_view SNAPSHOT_DEGRADED_TAIL =
    " protected continuity row(s) could not be revealed and were omitted or shown with limited identity.";

struct OndovaMessageRecord {
    std::string message_id;
    std::string conversation_id;
    std::optional<std::string> request_id;
    std::optional<std::string> reply_to_message_id;
    std::optional<std::string> sender_agent_id;
    std::optional<std::string> sender_device_id;
    std::optional<std::string> role;
    std::optional<std::string> text;
    std::optional<std::string> format;
    std::vector<std::string> attachment_ids;
    std::optional<std::string> status;
    std::int64_t stream_sequence = 0;
    std::string occurred_at;
    json::Value metadata;
    std::int64_t revision = 0;
    json::Value provenance;  // null, or the seven members in name order
};
[[nodiscard]] json::Ordered message_json(const OndovaMessageRecord& record);

// A message row as the conversation query hands it over (23 columns).
struct MessageColumns {
    std::string message_id, conversation_id;
    std::optional<std::string> request_id, reply_to_message_id, sender_agent_id, sender_device_id, role, text, format;
    std::string attachment_ids_json;
    std::optional<std::string> status;
    std::int64_t stream_sequence = 0;
    std::string occurred_at, metadata_json;
    std::int64_t revision = 0;
    std::optional<std::string> event_id;
    std::string stream_id, runtime_id, device_id, product, correlation_id, causation_id;
    std::optional<std::string> protected_json;
};
// The record from its plain columns; the sealed text is applied afterwards.
[[nodiscard]] OndovaMessageRecord map_message_row(const MessageColumns& row);
// text, attachmentIds and metadata from the opened payload.
void apply_message_payload(OndovaMessageRecord& record, const json::Value& payload);

enum class CardKind { rich_block, tool_card, thinking_card };
// One card row's leading columns, in the kind's order, then its revision and
// sealed text. `progress` is the thinking card's.
struct CardColumns {
    std::string card_id;
    std::optional<std::string> conversation_id, message_id;
    std::optional<std::string> first, second, third;  // title/body; receiptId/toolName/toolState; thinkingState
    std::optional<std::int64_t> progress;
    std::string json_column;  // block_json or card_json
    std::int64_t revision = 0;
    std::optional<std::string> protected_json;
};
[[nodiscard]] json::Value plain_card_object(CardKind kind, const CardColumns& row);
void apply_card_payload(CardKind kind, json::Value& card, const json::Value& payload);

struct ReceiptColumns {
    std::string receipt_id;
    std::optional<std::string> operation_id, status, summary;
    std::int64_t redacted = 0;
    std::string artifact_ids_json, metadata_json;
    std::int64_t revision = 0;
    std::optional<std::string> protected_json;
};
[[nodiscard]] json::Value receipt_object(const ReceiptColumns& row, const json::Value& payload);

struct AttachmentColumns {
    std::string attachment_id;
    std::optional<std::string> parent_id, blob_id, title, file_name, media_type, status;
    std::string metadata_json;
    std::int64_t revision = 0;
    std::optional<std::string> protected_json;
};
[[nodiscard]] json::Value attachment_object(const AttachmentColumns& row, const json::Value& payload);

struct OndovaMessageConversation {
    OndovaMessageConversationSummary summary;
    std::vector<OndovaMessageRecord> messages;
    std::vector<json::Value> rich_blocks, tool_cards, active_thinking_cards, receipts, attachments;
    std::vector<OndovaMessagesOutboxItem> outbox;
};
[[nodiscard]] json::Ordered conversation_json(const OndovaMessageConversation& conversation);

struct OndovaMessagesSnapshotWarning {
    std::uint64_t degraded_row_count = 0;
};
struct OndovaMessagesSnapshot {
    std::vector<json::Value> contacts_agents;
    std::vector<OndovaMessageConversationSummary> conversations;
    std::vector<OndovaMessagesOutboxItem> outbox;
    std::optional<OndovaMessagesSnapshotWarning> warning;
    std::string updated_at;
};
[[nodiscard]] json::Ordered snapshot_json(const OndovaMessagesSnapshot& snapshot);

// The conversation's live messages, by the day number of occurred_at and
// then id, each with its latest ledger or archive event as provenance.
[[nodiscard]] Result<std::vector<OndovaMessageRecord>> load_messages(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view conversation_id);
[[nodiscard]] Result<std::vector<json::Value>> load_card_rows(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                             const accounts::authority::ActiveAccountAuthority& authority,
                                                             CardKind kind, std::string_view conversation_id);
[[nodiscard]] Result<std::vector<json::Value>> load_receipt_rows(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view conversation_id);
// Only the attachments whose parent is one of `message_ids` are selected
// (and opened), so another conversation's unreadable attachment stays out.
[[nodiscard]] Result<std::vector<json::Value>> load_attachment_rows(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, const std::vector<std::string>& message_ids);

[[nodiscard]] Result<OndovaMessageConversation> read_ondova_messages_conversation_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view conversation_id);
[[nodiscard]] Result<OndovaMessagesSnapshot> read_ondova_messages_snapshot_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority);

// The commands.
[[nodiscard]] Result<json::Ordered> read_ondova_messages_snapshot();
[[nodiscard]] Result<json::Ordered> read_ondova_messages_conversation(std::string conversation_id);

}  // namespace talix::ondova::messages
