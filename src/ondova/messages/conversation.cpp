#include "ondova/messages/conversation.h"

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "common/ids.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/messages/command_session.h"
#include "ondova/messages/outbox.h"
#include "storage/sqlite.h"

namespace talix::ondova::messages {

namespace {

json::Value text_or_null(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

// The payload's member when the payload is an object holding it, else none.
std::optional<json::Value> member_of(const json::Value& payload, std::string_view name) {
    if (!payload.is_object()) return std::nullopt;
    const auto found = payload.find(name);
    if (found == payload.end()) return std::nullopt;
    return *found;
}

// One fixed query per card table.
std::string_view card_query(CardKind kind) {
    switch (kind) {
        case CardKind::rich_block:
            return "SELECT card_id, conversation_id, message_id, title, body, NULL, NULL, block_json, revision, "
                   "protected_json FROM ondova_continuity_rich_message_blocks WHERE owner_account_ref = ?1 "
                   "AND conversation_id = ?2 AND tombstone = 0 ORDER BY updated_at, card_id";
        case CardKind::tool_card:
            return "SELECT card_id, conversation_id, message_id, receipt_id, tool_name, tool_state, NULL, card_json, "
                   "revision, protected_json FROM ondova_continuity_tool_cards WHERE owner_account_ref = ?1 "
                   "AND conversation_id = ?2 AND tombstone = 0 ORDER BY updated_at, card_id";
        case CardKind::thinking_card:
            return "SELECT card_id, conversation_id, message_id, thinking_state, NULL, NULL, progress, card_json, "
                   "revision, protected_json FROM ondova_continuity_active_thinking_cards WHERE owner_account_ref = ?1 "
                   "AND conversation_id = ?2 AND tombstone = 0 ORDER BY updated_at, card_id";
    }
    return "";
}

}  // namespace

json::Ordered message_json(const OndovaMessageRecord& record) {
    json::Ordered out = json::Ordered::object();
    out["messageId"] = record.message_id;
    out["conversationId"] = record.conversation_id;
    out["requestId"] = json::or_null(record.request_id);
    out["replyToMessageId"] = json::or_null(record.reply_to_message_id);
    out["senderAgentId"] = json::or_null(record.sender_agent_id);
    out["senderDeviceId"] = json::or_null(record.sender_device_id);
    out["role"] = json::or_null(record.role);
    out["text"] = json::or_null(record.text);
    out["format"] = json::or_null(record.format);
    out["attachmentIds"] = record.attachment_ids;
    out["status"] = json::or_null(record.status);
    out["streamSequence"] = record.stream_sequence;
    out["occurredAt"] = record.occurred_at;
    out["metadata"] = json::Ordered(record.metadata);
    out["revision"] = record.revision;
    out["provenance"] = json::Ordered(record.provenance);
    return out;
}

OndovaMessageRecord map_message_row(const MessageColumns& row) {
    OndovaMessageRecord record;
    record.message_id = row.message_id;
    record.conversation_id = row.conversation_id;
    record.request_id = row.request_id;
    record.reply_to_message_id = row.reply_to_message_id;
    record.sender_agent_id = row.sender_agent_id;
    record.sender_device_id = row.sender_device_id;
    record.role = row.role;
    record.text = row.text;
    record.format = row.format;
    record.attachment_ids = parse_string_array(row.attachment_ids_json);
    record.status = row.status;
    record.stream_sequence = row.stream_sequence;
    record.occurred_at = row.occurred_at;
    record.metadata = parse_json(row.metadata_json);
    record.revision = row.revision;
    if (row.event_id) {
        record.provenance = json::Value{{"causationId", row.causation_id}, {"correlationId", row.correlation_id},
                                        {"deviceId", row.device_id},       {"eventId", *row.event_id},
                                        {"product", row.product},          {"runtimeId", row.runtime_id},
                                        {"streamId", row.stream_id}};
    }
    return record;
}

void apply_message_payload(OndovaMessageRecord& record, const json::Value& payload) {
    record.text.reset();
    if (const auto text = member_of(payload, "text"); text && text->is_string()) record.text = text->get<std::string>();
    record.attachment_ids.clear();
    if (const auto ids = member_of(payload, "attachmentIds"); ids && ids->is_array())
        for (const auto& id : *ids)
            if (id.is_string()) record.attachment_ids.push_back(id.get<std::string>());
    record.metadata = payload;
}

json::Value plain_card_object(CardKind kind, const CardColumns& row) {
    json::Value card = json::Value::object();
    card["cardId"] = row.card_id;
    card["conversationId"] = text_or_null(row.conversation_id);
    card["messageId"] = text_or_null(row.message_id);
    switch (kind) {
        case CardKind::rich_block:
            card["title"] = text_or_null(row.first);
            card["body"] = text_or_null(row.second);
            card["block"] = parse_json(row.json_column);
            break;
        case CardKind::tool_card:
            card["receiptId"] = text_or_null(row.first);
            card["toolName"] = text_or_null(row.second);
            card["toolState"] = text_or_null(row.third);
            card["card"] = parse_json(row.json_column);
            break;
        case CardKind::thinking_card:
            card["thinkingState"] = text_or_null(row.first);
            card["progress"] = row.progress ? json::Value(*row.progress) : json::Value(nullptr);
            card["card"] = parse_json(row.json_column);
            break;
    }
    return card;
}

void apply_card_payload(CardKind kind, json::Value& card, const json::Value& payload) {
    if (kind == CardKind::rich_block) {
        card["title"] = member_of(payload, "title").value_or(json::Value(nullptr));
        card["body"] = member_of(payload, "body").value_or(json::Value(nullptr));
        card["block"] = payload;
    } else {
        card["card"] = payload;
    }
}

json::Value receipt_object(const ReceiptColumns& row, const json::Value& payload) {
    json::Value receipt = json::Value::object();
    receipt["receiptId"] = row.receipt_id;
    receipt["operationId"] = text_or_null(row.operation_id);
    receipt["status"] = text_or_null(row.status);
    receipt["summary"] = member_of(payload, "summary").value_or(text_or_null(row.summary));
    receipt["redacted"] = row.redacted != 0;
    receipt["artifactIds"] = member_of(payload, "artifactIds").value_or(parse_json(row.artifact_ids_json));
    receipt["metadata"] = payload;
    return receipt;
}

json::Value attachment_object(const AttachmentColumns& row, const json::Value& payload) {
    json::Value attachment = json::Value::object();
    attachment["attachmentId"] = row.attachment_id;
    attachment["parentId"] = text_or_null(row.parent_id);
    attachment["blobId"] = text_or_null(row.blob_id);
    attachment["title"] = member_of(payload, "title").value_or(text_or_null(row.title));
    attachment["fileName"] = member_of(payload, "fileName").value_or(text_or_null(row.file_name));
    attachment["mediaType"] = text_or_null(row.media_type);
    attachment["status"] = text_or_null(row.status);
    attachment["metadata"] = payload;
    return attachment;
}

json::Ordered conversation_json(const OndovaMessageConversation& conversation) {
    json::Ordered out = json::Ordered::object();
    out["summary"] = summary_json(conversation.summary);
    json::Ordered messages = json::Ordered::array();
    for (const auto& message : conversation.messages) messages.push_back(message_json(message));
    out["messages"] = std::move(messages);
    const auto list = [](const std::vector<json::Value>& values) {
        json::Ordered array = json::Ordered::array();
        for (const auto& value : values) array.push_back(json::Ordered(value));
        return array;
    };
    out["richBlocks"] = list(conversation.rich_blocks);
    out["toolCards"] = list(conversation.tool_cards);
    out["activeThinkingCards"] = list(conversation.active_thinking_cards);
    out["receipts"] = list(conversation.receipts);
    out["attachments"] = list(conversation.attachments);
    json::Ordered outbox = json::Ordered::array();
    for (const auto& item : conversation.outbox) outbox.push_back(outbox_item_json(item));
    out["outbox"] = std::move(outbox);
    return out;
}

json::Ordered snapshot_json(const OndovaMessagesSnapshot& snapshot) {
    json::Ordered out = json::Ordered::object();
    json::Ordered contacts = json::Ordered::array();
    for (const auto& entry : snapshot.contacts_agents) contacts.push_back(json::Ordered(entry));
    out["contactsAgents"] = std::move(contacts);
    json::Ordered conversations = json::Ordered::array();
    for (const auto& summary : snapshot.conversations) conversations.push_back(summary_json(summary));
    out["conversations"] = std::move(conversations);
    json::Ordered outbox = json::Ordered::array();
    for (const auto& item : snapshot.outbox) outbox.push_back(outbox_item_json(item));
    out["outbox"] = std::move(outbox);
    if (snapshot.warning) {
        json::Ordered warning = json::Ordered::object();
        warning["code"] = SNAPSHOT_DEGRADED_CODE;
        warning["degradedRowCount"] = snapshot.warning->degraded_row_count;
        warning["message"] = std::to_string(snapshot.warning->degraded_row_count) + std::string(SNAPSHOT_DEGRADED_TAIL);
        out["warning"] = std::move(warning);
    } else {
        out["warning"] = nullptr;
    }
    out["updatedAt"] = snapshot.updated_at;
    return out;
}

Result<std::vector<OndovaMessageRecord>> load_messages(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                       const accounts::authority::ActiveAccountAuthority& authority,
                                                       std::string_view conversation_id) {
    // The latest event of each message among the ledger and its archive; only
    // the conversation's own message ids are ranked.
    auto rows = TRY(db.query_all_cached(
        "WITH wanted AS (SELECT message_id FROM ondova_continuity_messages WHERE owner_account_ref = ?1 "
        "AND conversation_id = ?2 AND tombstone = 0), "
        "history AS (SELECT entity_id, event_id, stream_id, source_runtime_id, source_device_id, origin_product, "
        "correlation_id, causation_id, revision, hlc_wall_time, hlc_counter FROM ondova_continuity_ledger "
        "WHERE owner_account_ref = ?1 AND entity_id IN (SELECT message_id FROM wanted) "
        "UNION ALL SELECT entity_id, event_id, stream_id, source_runtime_id, source_device_id, origin_product, "
        "correlation_id, causation_id, revision, hlc_wall_time, hlc_counter FROM ondova_continuity_ledger_archive "
        "WHERE owner_account_ref = ?1 AND entity_id IN (SELECT message_id FROM wanted)), "
        "ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY entity_id ORDER BY revision DESC, hlc_wall_time DESC, "
        "hlc_counter DESC, event_id DESC) AS place FROM history) "
        "SELECT m.message_id, m.conversation_id, m.request_id, m.reply_to_message_id, m.sender_agent_id, "
        "m.sender_device_id, m.role, m.text, m.format, m.attachment_ids_json, m.status, m.stream_sequence, "
        "m.occurred_at, m.metadata_json, m.revision, r.event_id, r.stream_id, r.source_runtime_id, "
        "r.source_device_id, r.origin_product, r.correlation_id, r.causation_id, m.protected_json "
        "FROM ondova_continuity_messages m LEFT JOIN ranked r ON r.entity_id = m.message_id AND r.place = 1 "
        "WHERE m.owner_account_ref = ?1 AND m.conversation_id = ?2 AND m.tombstone = 0 "
        // Quick replies share a whole second and two phone messages can share
        // a millisecond: ties keep the stream's order, then the order stored.
        "ORDER BY julianday(m.occurred_at), m.stream_sequence, m.rowid",
        [](const storage::Statement& row) {
            MessageColumns out;
            out.message_id = row.column_text(0);
            out.conversation_id = row.column_text(1);
            out.request_id = row.column_optional_text(2);
            out.reply_to_message_id = row.column_optional_text(3);
            out.sender_agent_id = row.column_optional_text(4);
            out.sender_device_id = row.column_optional_text(5);
            out.role = row.column_optional_text(6);
            out.text = row.column_optional_text(7);
            out.format = row.column_optional_text(8);
            out.attachment_ids_json = row.column_text(9);
            out.status = row.column_optional_text(10);
            out.stream_sequence = row.column_int64(11);
            out.occurred_at = row.column_text(12);
            out.metadata_json = row.column_text(13);
            out.revision = row.column_int64(14);
            out.event_id = row.column_optional_text(15);
            if (out.event_id) {
                out.stream_id = row.column_text(16);
                out.runtime_id = row.column_text(17);
                out.device_id = row.column_text(18);
                out.product = row.column_text(19);
                out.correlation_id = row.column_text(20);
                out.causation_id = row.column_text(21);
            }
            out.protected_json = row.column_optional_text(22);
            return out;
        },
        authority.owner_account_ref, conversation_id));
    std::vector<OndovaMessageRecord> records;
    records.reserve(rows.size());
    for (const MessageColumns& row : rows) {
        OndovaMessageRecord record = map_message_row(row);
        const auto payload =
            TRY(reveal_sealed_projection(db, keys, authority, row.message_id, "message", row.revision, row.protected_json));
        if (payload) apply_message_payload(record, *payload);
        records.push_back(std::move(record));
    }
    return records;
}

Result<std::vector<json::Value>> load_card_rows(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                const accounts::authority::ActiveAccountAuthority& authority,
                                                CardKind kind, std::string_view conversation_id) {
    auto rows = TRY(db.query_all_cached(
        card_query(kind),
        [](const storage::Statement& row) {
            CardColumns out;
            out.card_id = row.column_text(0);
            out.conversation_id = row.column_optional_text(1);
            out.message_id = row.column_optional_text(2);
            out.first = row.column_optional_text(3);
            out.second = row.column_optional_text(4);
            out.third = row.column_optional_text(5);
            out.progress = row.column_optional_int64(6);
            out.json_column = row.column_text(7);
            out.revision = row.column_int64(8);
            out.protected_json = row.column_optional_text(9);
            return out;
        },
        authority.owner_account_ref, conversation_id));
    std::vector<json::Value> cards;
    cards.reserve(rows.size());
    for (const CardColumns& row : rows) {
        json::Value card = plain_card_object(kind, row);
        const auto payload =
            TRY(reveal_sealed_projection(db, keys, authority, row.card_id, "card", row.revision, row.protected_json));
        if (payload) apply_card_payload(kind, card, *payload);
        cards.push_back(std::move(card));
    }
    return cards;
}

Result<std::vector<json::Value>> load_receipt_rows(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                   const accounts::authority::ActiveAccountAuthority& authority,
                                                   std::string_view conversation_id) {
    auto rows = TRY(db.query_all_cached(
        "SELECT r.receipt_id, r.operation_id, r.status, r.summary, r.redacted, r.artifact_ids_json, r.metadata_json, "
        "r.revision, r.protected_json FROM ondova_continuity_receipt_projection r "
        "WHERE r.owner_account_ref = ?1 AND r.tombstone = 0 AND EXISTS (SELECT 1 FROM ondova_continuity_tool_cards t "
        "WHERE t.owner_account_ref = ?1 AND t.conversation_id = ?2 AND t.tombstone = 0 AND t.receipt_id = r.receipt_id) "
        "ORDER BY r.updated_at, r.receipt_id",
        [](const storage::Statement& row) {
            ReceiptColumns out;
            out.receipt_id = row.column_text(0);
            out.operation_id = row.column_optional_text(1);
            out.status = row.column_optional_text(2);
            out.summary = row.column_optional_text(3);
            out.redacted = row.column_int64(4);
            out.artifact_ids_json = row.column_text(5);
            out.metadata_json = row.column_text(6);
            out.revision = row.column_int64(7);
            out.protected_json = row.column_optional_text(8);
            return out;
        },
        authority.owner_account_ref, conversation_id));
    std::vector<json::Value> receipts;
    receipts.reserve(rows.size());
    for (const ReceiptColumns& row : rows) {
        const json::Value payload = TRY(reveal_projection_or_legacy(db, keys, authority, row.receipt_id, "receipt",
                                                                    row.revision, row.protected_json, row.metadata_json));
        receipts.push_back(receipt_object(row, payload));
    }
    return receipts;
}

Result<std::vector<json::Value>> load_attachment_rows(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                      const accounts::authority::ActiveAccountAuthority& authority,
                                                      const std::vector<std::string>& message_ids) {
    std::vector<json::Value> attachments;
    if (message_ids.empty()) return attachments;
    const std::string ids = TRY(json::canonical_json(json::Value(message_ids)));
    auto rows = TRY(db.query_all_cached(
        "SELECT attachment_id, parent_id, blob_id, title, file_name, media_type, status, metadata_json, revision, "
        "protected_json FROM ondova_continuity_attachments WHERE owner_account_ref = ?1 AND tombstone = 0 "
        "AND parent_id IN (SELECT value FROM json_each(?2)) ORDER BY updated_at, attachment_id",
        [](const storage::Statement& row) {
            AttachmentColumns out;
            out.attachment_id = row.column_text(0);
            out.parent_id = row.column_optional_text(1);
            out.blob_id = row.column_optional_text(2);
            out.title = row.column_optional_text(3);
            out.file_name = row.column_optional_text(4);
            out.media_type = row.column_optional_text(5);
            out.status = row.column_optional_text(6);
            out.metadata_json = row.column_text(7);
            out.revision = row.column_int64(8);
            out.protected_json = row.column_optional_text(9);
            return out;
        },
        authority.owner_account_ref, ids));
    attachments.reserve(rows.size());
    for (const AttachmentColumns& row : rows) {
        const json::Value payload =
            TRY(reveal_projection_or_legacy(db, keys, authority, row.attachment_id, "attachment", row.revision,
                                            row.protected_json, row.metadata_json));
        attachments.push_back(attachment_object(row, payload));
    }
    return attachments;
}

Result<OndovaMessageConversation> read_ondova_messages_conversation_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view conversation_id) {
    TRY(require_message_identifier(conversation_id, "conversationId"));
    std::uint64_t unreported = 0;
    auto summary = TRY(load_conversation_summary(db, keys, authority, conversation_id, unreported));
    if (!summary) return fail(std::string(CONVERSATION_NOT_FOUND));
    OndovaMessageConversation view;
    view.summary = std::move(*summary);
    view.messages = TRY(load_messages(db, keys, authority, conversation_id));
    std::vector<std::string> ids;
    ids.reserve(view.messages.size());
    for (const auto& message : view.messages) ids.push_back(message.message_id);
    view.rich_blocks = TRY(load_card_rows(db, keys, authority, CardKind::rich_block, conversation_id));
    view.tool_cards = TRY(load_card_rows(db, keys, authority, CardKind::tool_card, conversation_id));
    view.active_thinking_cards = TRY(load_card_rows(db, keys, authority, CardKind::thinking_card, conversation_id));
    view.receipts = TRY(load_receipt_rows(db, keys, authority, conversation_id));
    view.attachments = TRY(load_attachment_rows(db, keys, authority, ids));
    view.outbox = TRY(load_ondova_messages_outbox_under_authority(db, keys, authority, std::string(conversation_id)));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return view;
}

Result<OndovaMessagesSnapshot> read_ondova_messages_snapshot_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority) {
    OndovaMessagesSnapshot snapshot;
    std::uint64_t degraded = 0;
    snapshot.conversations = TRY(load_conversation_summaries(db, keys, authority, degraded));
    snapshot.contacts_agents = TRY(load_contacts_agents(db, keys, authority));
    snapshot.outbox = TRY(load_ondova_messages_outbox_under_authority(db, keys, authority, std::nullopt));
    if (degraded > 0) snapshot.warning = OndovaMessagesSnapshotWarning{degraded};
    snapshot.updated_at = now_rfc3339();
    TRY(accounts::authority::assert_unchanged(db, authority));
    return snapshot;
}

Result<json::Ordered> read_ondova_messages_snapshot() {
    auto db = TRY(open_messages_workspace(workspace::WorkspaceUse::reading));
    const auto guard = TRY(accounts::authority::transition());
    const auto authority = TRY(signed_in_authority(db));
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    const auto snapshot = TRY(read_ondova_messages_snapshot_under_authority(db, keys, authority));
    return snapshot_json(snapshot);
}

Result<json::Ordered> read_ondova_messages_conversation(std::string conversation_id) {
    auto db = TRY(open_messages_workspace(workspace::WorkspaceUse::reading));
    const auto guard = TRY(accounts::authority::transition());
    const auto authority = TRY(signed_in_authority(db));
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    const auto view = TRY(read_ondova_messages_conversation_under_authority(db, keys, authority, conversation_id));
    return conversation_json(view);
}

}  // namespace talix::ondova::messages
