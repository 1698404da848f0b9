#include "ondova/projection/domains.h"

#include <limits>

#include "base/json.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"

namespace talix::ondova::communications {

namespace {

using Envelope = ledger::ContinuityEventEnvelope;

// The member when `data` is an object holding a string there, else none.
std::optional<std::string> optional_string(const json::Value& data, std::string_view name) {
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find(name);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The member when it is a string, else the envelope's entity id.
std::string id_or_entity(const Envelope& e, std::string_view name) {
    return optional_string(e.payload.data, name).value_or(e.entity_id);
}

// A JSON integer within the signed 64-bit range; fractions and text give none.
std::optional<std::int64_t> optional_int64(const json::Value& data, std::string_view name) {
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find(name);
    if (found == data.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto n = found->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return std::nullopt;
}

Result<void> project_conversation(storage::Connection& db, crypto::ContinuityKeyStore& store, const Envelope& e) {
    const json::Value& data = e.payload.data;
    const std::string conversation_id = id_or_entity(e, "conversationId");
    const std::string sealed = TRY(protect_projection_data(db, store, e, conversation_id, "conversation"));
    TRY(db.execute(
        "INSERT INTO ondova_continuity_conversations (owner_account_ref, conversation_id, entity_id, status, "
        "metadata_json, protected_json, source_entity_id, origin_device_id, revision, tombstone, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, '{}', ?5, ?3, ?6, ?7, ?8, ?9) "
        "ON CONFLICT (owner_account_ref, conversation_id) DO UPDATE SET entity_id = excluded.entity_id, "
        "status = excluded.status, metadata_json = excluded.metadata_json, protected_json = excluded.protected_json, "
        "source_entity_id = excluded.source_entity_id, origin_device_id = excluded.origin_device_id, "
        "revision = excluded.revision, tombstone = excluded.tombstone, updated_at = excluded.updated_at",
        e.origin.account_ref, conversation_id, e.entity_id, optional_string(data, "status"), sealed,
        e.origin.device_id, e.revision, e.tombstone, e.occurred_at));

    if (!data.is_object()) return {};
    auto list = data.find("participants");
    if (list == data.end()) list = data.find("participantIds");
    if (list == data.end() || !list->is_array()) return {};

    crypto::TalixSensitiveFieldCipher cipher(store);
    for (const json::Value& element : *list) {
        std::optional<std::string> participant_id;
        if (element.is_string()) {
            participant_id = element.get<std::string>();
        } else {
            for (const std::string_view member : {"participantId", "deviceId", "agentId", "contactId"}) {
                participant_id = optional_string(element, member);
                if (participant_id) break;
            }
        }
        if (!participant_id) continue;
        // The element as it reads back from its own text, so the sealed value
        // is what any reader of that text would see.
        const std::string text = TRY(json::write_compact(element));
        const json::Value value = TRY(json::parse_strict(text));
        crypto::ContinuityFieldBinding binding;
        binding.account_ref = e.origin.account_ref;
        binding.entity_id = conversation_id + ":" + *participant_id;
        binding.entity_type = "projection.participant";
        binding.field = "data";
        binding.revision = e.revision;
        binding.source_device_id = e.origin.device_id;
        const std::string sealed_participant = TRY(cipher.protect_json(db, binding, value));
        TRY(db.execute(
            "INSERT INTO ondova_continuity_conversation_participants (owner_account_ref, conversation_id, "
            "participant_id, participant_json, protected_json, source_entity_id, origin_device_id, revision, "
            "tombstone, updated_at) VALUES (?1, ?2, ?3, '{}', ?4, ?5, ?6, ?7, ?8, ?9) "
            "ON CONFLICT (owner_account_ref, conversation_id, participant_id) DO UPDATE SET "
            "participant_json = excluded.participant_json, protected_json = excluded.protected_json, "
            "source_entity_id = excluded.source_entity_id, origin_device_id = excluded.origin_device_id, "
            "revision = excluded.revision, tombstone = excluded.tombstone, updated_at = excluded.updated_at",
            e.origin.account_ref, conversation_id, *participant_id, sealed_participant, e.entity_id,
            e.origin.device_id, e.revision, e.tombstone, e.occurred_at));
    }
    return {};
}

Result<void> project_message(storage::Connection& db, crypto::ContinuityKeyStore& store, const Envelope& e) {
    const json::Value& data = e.payload.data;
    const std::string message_id = id_or_entity(e, "messageId");
    const std::string sealed = TRY(protect_projection_data(db, store, e, message_id, "message"));
    const std::string conversation_id = id_or_entity(e, "conversationId");
    TRY(db.execute(
        "INSERT INTO ondova_continuity_messages (owner_account_ref, message_id, conversation_id, request_id, "
        "reply_to_message_id, sender_agent_id, sender_device_id, role, text, format, attachment_ids_json, status, "
        "stream_sequence, occurred_at, metadata_json, protected_json, source_entity_id, origin_device_id, revision, "
        "tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9, '[]', ?10, ?11, ?12, '{}', ?13, "
        "?14, ?15, ?16, ?17, ?12) "
        "ON CONFLICT (owner_account_ref, message_id) DO UPDATE SET conversation_id = excluded.conversation_id, "
        "request_id = excluded.request_id, reply_to_message_id = excluded.reply_to_message_id, "
        "sender_agent_id = excluded.sender_agent_id, sender_device_id = excluded.sender_device_id, "
        "role = excluded.role, text = NULL, format = excluded.format, attachment_ids_json = '[]', "
        "status = excluded.status, stream_sequence = excluded.stream_sequence, occurred_at = excluded.occurred_at, "
        "metadata_json = '{}', protected_json = excluded.protected_json, source_entity_id = excluded.source_entity_id, "
        "origin_device_id = excluded.origin_device_id, revision = excluded.revision, tombstone = excluded.tombstone, "
        "updated_at = excluded.updated_at",
        e.origin.account_ref, message_id, conversation_id, optional_string(data, "requestId"),
        optional_string(data, "replyToMessageId"), optional_string(data, "senderAgentId"),
        optional_string(data, "senderDeviceId"), optional_string(data, "role"), optional_string(data, "format"),
        optional_string(data, "status"), e.stream_sequence, e.occurred_at, sealed, e.entity_id, e.origin.device_id,
        e.revision, e.tombstone));
    return {};
}

// Seals one text member of an attachment under its own field name.
Result<std::optional<std::string>> sealed_attachment_text(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                                          const Envelope& e, std::string_view attachment_id,
                                                          std::string_view field) {
    const auto text = optional_string(e.payload.data, field);
    if (!text) return std::optional<std::string>();
    crypto::ContinuityFieldBinding binding;
    binding.account_ref = e.origin.account_ref;
    binding.entity_id = std::string(attachment_id);
    binding.entity_type = "projection.attachment";
    binding.field = std::string(field);
    binding.revision = e.revision;
    binding.source_device_id = e.origin.device_id;
    return TRY(crypto::protect_continuity_text_with_store(db, store, binding, *text));
}

}  // namespace

Result<void> project_continuity_conversation_or_message(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                                        const Envelope& envelope) {
    const std::string& type = envelope.payload.event_type;
    if (type.starts_with("conversation.")) return project_conversation(db, store, envelope);
    if (type.starts_with("message.")) return project_message(db, store, envelope);
    return {};
}

Result<void> project_continuity_card(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                     const Envelope& e) {
    const json::Value& data = e.payload.data;
    const std::string card_id = id_or_entity(e, "cardId");
    const std::string kind = optional_string(data, "cardKind").value_or("");
    const auto conversation_id = optional_string(data, "conversationId");
    const auto message_id = optional_string(data, "messageId");
    // A card of another kind (a note) has no table of its own: nothing is
    // sealed for it, but a binding the seal would refuse is refused alike.
    if (kind != "rich" && kind != "tool" && kind != "activeThinking")
        return check_projection_data_binding(e, card_id, "card");
    const std::string sealed = TRY(protect_projection_data(db, store, e, card_id, "card"));

    constexpr std::string_view COMMON_UPDATE =
        "conversation_id = excluded.conversation_id, message_id = excluded.message_id, "
        "protected_json = excluded.protected_json, source_entity_id = excluded.source_entity_id, "
        "origin_device_id = excluded.origin_device_id, revision = excluded.revision, tombstone = excluded.tombstone, "
        "updated_at = excluded.updated_at";
    if (kind == "rich") {
        return db.execute(
            std::string("INSERT INTO ondova_continuity_rich_message_blocks (owner_account_ref, card_id, "
                        "conversation_id, message_id, title, body, block_json, protected_json, source_entity_id, "
                        "origin_device_id, revision, tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, NULL, '{}', "
                        "?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (owner_account_ref, card_id) DO UPDATE SET title = NULL, "
                        "body = NULL, block_json = '{}', ") +
                std::string(COMMON_UPDATE),
            e.origin.account_ref, card_id, conversation_id, message_id, sealed, e.entity_id, e.origin.device_id,
            e.revision, e.tombstone, e.occurred_at);
    }
    if (kind == "tool") {
        return db.execute(
            std::string("INSERT INTO ondova_continuity_tool_cards (owner_account_ref, card_id, conversation_id, "
                        "message_id, receipt_id, tool_name, tool_state, card_json, protected_json, source_entity_id, "
                        "origin_device_id, revision, tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '{}', "
                        "?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT (owner_account_ref, card_id) DO UPDATE SET "
                        "receipt_id = excluded.receipt_id, tool_name = excluded.tool_name, "
                        "tool_state = excluded.tool_state, card_json = '{}', ") +
                std::string(COMMON_UPDATE),
            e.origin.account_ref, card_id, conversation_id, message_id, optional_string(data, "receiptId"),
            optional_string(data, "toolName"), optional_string(data, "toolState"), sealed, e.entity_id,
            e.origin.device_id, e.revision, e.tombstone, e.occurred_at);
    }
    if (kind == "activeThinking") {
        return db.execute(
            std::string("INSERT INTO ondova_continuity_active_thinking_cards (owner_account_ref, card_id, "
                        "conversation_id, message_id, thinking_state, progress, card_json, protected_json, "
                        "source_entity_id, origin_device_id, revision, tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, "
                        "?5, ?6, '{}', ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (owner_account_ref, card_id) DO UPDATE "
                        "SET thinking_state = excluded.thinking_state, progress = excluded.progress, card_json = '{}', ") +
                std::string(COMMON_UPDATE),
            e.origin.account_ref, card_id, conversation_id, message_id, optional_string(data, "thinkingState"),
            optional_int64(data, "progress"), sealed, e.entity_id, e.origin.device_id, e.revision, e.tombstone,
            e.occurred_at);
    }
    return {};
}

Result<void> project_continuity_receipt(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                        const Envelope& e) {
    const json::Value& data = e.payload.data;
    const std::string receipt_id = id_or_entity(e, "receiptId");
    const std::string sealed = TRY(protect_projection_data(db, store, e, receipt_id, "receipt"));
    bool redacted = true;
    if (data.is_object()) {
        const auto found = data.find("redacted");
        if (found != data.end() && found->is_boolean() && !found->get<bool>()) redacted = false;
    }
    return db.execute(
        "INSERT INTO ondova_continuity_receipt_projection (owner_account_ref, receipt_id, operation_id, status, "
        "summary, redacted, artifact_ids_json, metadata_json, protected_json, source_entity_id, origin_device_id, "
        "revision, tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, '[]', '{}', ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT (owner_account_ref, receipt_id) DO UPDATE SET operation_id = excluded.operation_id, "
        "status = excluded.status, summary = NULL, redacted = excluded.redacted, artifact_ids_json = '[]', "
        "metadata_json = '{}', protected_json = excluded.protected_json, source_entity_id = excluded.source_entity_id, "
        "origin_device_id = excluded.origin_device_id, revision = excluded.revision, tombstone = excluded.tombstone, "
        "updated_at = excluded.updated_at",
        e.origin.account_ref, receipt_id, optional_string(data, "operationId"), optional_string(data, "status"),
        redacted, sealed, e.entity_id, e.origin.device_id, e.revision, e.tombstone, e.occurred_at);
}

Result<void> project_continuity_attachment(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                           const Envelope& e) {
    const json::Value& data = e.payload.data;
    const std::string attachment_id = id_or_entity(e, "attachmentId");
    const auto blob_id = optional_string(data, "blobId");
    if (blob_id) {
        const auto complete = TRY(db.query_one(
            "SELECT 1 FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2 AND "
            "status = 'complete'",
            [](const storage::Statement& row) { return row.column_int64(0); }, e.origin.account_ref, *blob_id));
        if (!complete) return fail(std::string(ATTACHMENT_BLOB_INCOMPLETE));
    }
    const std::string sealed = TRY(protect_projection_data(db, store, e, attachment_id, "attachment"));
    const auto title = TRY(sealed_attachment_text(db, store, e, attachment_id, "title"));
    const auto file_name = TRY(sealed_attachment_text(db, store, e, attachment_id, "fileName"));
    return db.execute(
        "INSERT INTO ondova_continuity_attachments (owner_account_ref, attachment_id, parent_id, blob_id, title, "
        "file_name, media_type, status, metadata_json, protected_json, source_entity_id, origin_device_id, revision, "
        "tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '{}', ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT (owner_account_ref, attachment_id) DO UPDATE SET parent_id = excluded.parent_id, "
        "blob_id = excluded.blob_id, title = excluded.title, file_name = excluded.file_name, "
        "media_type = excluded.media_type, status = excluded.status, metadata_json = '{}', "
        "protected_json = excluded.protected_json, source_entity_id = excluded.source_entity_id, "
        "origin_device_id = excluded.origin_device_id, revision = excluded.revision, tombstone = excluded.tombstone, "
        "updated_at = excluded.updated_at",
        e.origin.account_ref, attachment_id, optional_string(data, "parentId"), blob_id, title, file_name,
        optional_string(data, "mediaType"), optional_string(data, "status"), sealed, e.entity_id, e.origin.device_id,
        e.revision, e.tombstone, e.occurred_at);
}

Result<void> project_continuity_contact_or_agent(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                                 const Envelope& e) {
    const json::Value& data = e.payload.data;
    const std::string_view kind = e.payload.event_type.starts_with("agent.") ? "agent" : "contact";
    const std::string sealed = TRY(protect_projection_data(db, store, e, e.entity_id, "contact-agent"));
    return db.execute(
        "INSERT INTO ondova_continuity_contacts_agents (owner_account_ref, entity_id, kind, contact_id, agent_id, "
        "display_name, runtime_id, profile_json, protected_json, source_entity_id, origin_device_id, revision, "
        "tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, '{}', ?7, ?2, ?8, ?9, ?10, ?11) "
        "ON CONFLICT (owner_account_ref, entity_id) DO UPDATE SET kind = excluded.kind, "
        "contact_id = excluded.contact_id, agent_id = excluded.agent_id, display_name = NULL, "
        "runtime_id = excluded.runtime_id, profile_json = '{}', protected_json = excluded.protected_json, "
        "source_entity_id = excluded.source_entity_id, origin_device_id = excluded.origin_device_id, "
        "revision = excluded.revision, tombstone = excluded.tombstone, updated_at = excluded.updated_at",
        e.origin.account_ref, e.entity_id, kind, optional_string(data, "contactId"), optional_string(data, "agentId"),
        optional_string(data, "runtimeId"), sealed, e.origin.device_id, e.revision, e.tombstone, e.occurred_at);
}

}  // namespace talix::ondova::communications
