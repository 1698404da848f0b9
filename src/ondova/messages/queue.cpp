#include "ondova/messages/queue.h"

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/message_dispatch/dispatch.h"
#include "ondova/messages/command_session.h"
#include "ondova/messages/outbox.h"
#include "ondova/outbound.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"

namespace talix::ondova::messages {

namespace {

constexpr std::size_t CONVERSATION_HASH_DIGITS = 32;

// A fresh random UUID as 32 lower-case hexadecimal digits.
std::string uuid_hex() {
    const std::string id = next_id("u");
    return id.substr(2);
}

json::Value nullable_text(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

Result<std::optional<std::string>> hash_at(storage::Connection& db, std::string_view account_ref,
                                           std::string_view stream_id, std::int64_t sequence) {
    return db.query_one_cached(
        "SELECT content_hash FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 "
        "AND stream_sequence = ?3",
        [](const storage::Statement& row) { return row.column_text(0); }, account_ref, stream_id, sequence);
}

// Fills origin, integrity and signature, then holds the event to the bounds
// the phone's gate enforces on every event it receives.
Result<void> seal_envelope(ledger::ContinuityEventEnvelope& envelope,
                           const identity::OndovaInstallationIdentity& installation,
                           const identity::OndovaSigningKey& key) {
    envelope.integrity.hash_algorithm = std::string(ledger::HASH_ALGORITHM_SHA256);
    envelope.integrity.content_hash.clear();
    envelope.signature.algorithm = "Ed25519";
    envelope.signature.key_id = installation.public_key.key_id;
    envelope.signature.value.clear();
    envelope.integrity.content_hash = TRY(ledger::continuity_content_hash(envelope));
    const std::string unsigned_text = TRY(ledger::canonical_signed_envelope(envelope));
    const json::Value unsigned_value = TRY(json::parse_strict(unsigned_text));
    const json::Value signature = TRY(identity::sign_ondova_value(unsigned_value, key, installation.public_key.key_id));
    envelope.signature = TRY(ledger::decode_signature_metadata_tree(signature));
    return bridge::check_event_bounds(envelope);
}

void set_origin(ledger::ContinuityEventEnvelope& envelope, const accounts::authority::ActiveAccountAuthority& authority,
                const identity::OndovaInstallationIdentity& installation, const std::string& now) {
    envelope.hlc.wall_time = now;
    envelope.hlc.counter = 0;
    envelope.hlc.node_id = installation.device_id;
    envelope.occurred_at = now;
    envelope.revision = 1;
    envelope.tombstone = false;
    envelope.origin.account_ref = authority.owner_account_ref;
    envelope.origin.product = "talix";
    envelope.origin.device_id = installation.device_id;
    envelope.origin.runtime_id = installation.runtime_id;
}

Result<OndovaMessagesOutboxItem> append_outbound(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                 const OndovaOutboundMessageInput& input,
                                                 const identity::OndovaInstallationIdentity& installation,
                                                 const identity::OndovaSigningKey& key,
                                                 const accounts::authority::ActiveAccountAuthority& authority,
                                                 std::string_view status, const std::string& fingerprint) {
    const std::string now = now_rfc3339();
    const std::string event_id = "event.talix.message." + uuid_hex();
    const std::string message_id = input.message_id ? *input.message_id : "message.talix." + uuid_hex();
    const std::string request_id = input.request_id ? *input.request_id : "request.talix." + uuid_hex();

    const std::int64_t highest = TRY(ledger::highest_stream_sequence(db, input.stream_id));
    std::optional<std::string> previous;
    if (highest > 0) previous = TRY(hash_at(db, authority.owner_account_ref, input.stream_id, highest));

    ledger::ContinuityEventEnvelope envelope;
    envelope.event_id = event_id;
    envelope.stream_id = input.stream_id;
    envelope.stream_sequence = highest + 1;
    set_origin(envelope, authority, installation, now);
    envelope.entity_id = message_id;
    envelope.correlation_id = input.correlation_id.value_or(request_id);
    envelope.causation_id = input.causation_id ? *input.causation_id : input.reply_to_message_id.value_or(request_id);
    envelope.payload.domain = std::string(MESSAGES_DOMAIN);
    envelope.payload.event_type = "message.created";
    envelope.payload.entity_id = message_id;
    json::Value data = json::Value::object();
    data["conversationId"] = input.conversation_id;
    data["messageId"] = message_id;
    data["requestId"] = request_id;
    data["replyToMessageId"] = nullable_text(input.reply_to_message_id);
    data["senderAgentId"] = nullable_text(input.sender_agent_id);
    data["senderDeviceId"] = installation.device_id;
    data["role"] = input.sender_agent_id ? "assistant" : "user";
    data["text"] = input.text;
    data["format"] = input.format.value_or("markdown");
    data["attachmentIds"] = input.attachment_ids;
    data["status"] = std::string(status);
    envelope.payload.data = std::move(data);
    envelope.integrity.previous_event_hash = previous;
    TRY(seal_envelope(envelope, installation, key));

    TRY(ledger::insert_continuity_event(db, keys, envelope, now));
    TALIX_FAILPOINT("messages.queue_inserted");
    static_cast<void>(TRY(communications::apply_continuity_projection(db, keys, envelope)));
    TALIX_FAILPOINT("messages.queue_projected");

    OndovaMessagesOutboxItem item;
    item.receipt_id = messages_outbox_receipt_id(event_id);
    item.idempotency_key = input.idempotency_key;
    item.request_fingerprint = fingerprint;
    item.status = std::string(STATUS_QUEUED);
    item.event = std::move(envelope);
    item.created_at = now;
    item.updated_at = now;
    TRY(save_outbox_under_authority(db, keys, authority.owner_account_ref, item));
    TALIX_FAILPOINT("messages.queue_item_saved");

    if (status == STATUS_QUEUED && !input.sender_agent_id && input.conversation_id != TRANSFER_SELF) {
        std::uint64_t unused = 0;
        const auto summary = TRY(load_conversation_summary(db, keys, authority, input.conversation_id, unused));
        if (summary) {
            const auto agent = summary->metadata.is_object() ? summary->metadata.find("agentId") : summary->metadata.end();
            const std::string agent_id =
                summary->metadata.is_object() && agent != summary->metadata.end() && agent->is_string()
                    ? agent->get<std::string>()
                    : std::string();
            TRY(message_dispatch::enqueue_message_dispatch(db, authority.owner_account_ref, item, agent_id));
            TALIX_FAILPOINT("messages.queue_dispatch_enqueued");
        }
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    return item;
}

}  // namespace

std::string text_limit_sentence(std::size_t limit) {
    return "Outbound message text must contain between 1 and " + std::to_string(limit) + " bytes.";
}

Result<std::string> outbound_request_fingerprint(const OndovaOutboundMessageInput& input, std::string_view status) {
    json::Value request = json::Value::object();
    request["conversationId"] = input.conversation_id;
    request["streamId"] = input.stream_id;
    request["text"] = input.text;
    request["format"] = nullable_text(input.format);
    request["messageId"] = nullable_text(input.message_id);
    request["requestId"] = nullable_text(input.request_id);
    request["replyToMessageId"] = nullable_text(input.reply_to_message_id);
    request["senderAgentId"] = nullable_text(input.sender_agent_id);
    request["correlationId"] = nullable_text(input.correlation_id);
    request["causationId"] = nullable_text(input.causation_id);
    request["attachmentIds"] = input.attachment_ids;
    request["status"] = std::string(status);
    const std::string canonical = TRY(json::canonical_json(request));
    return ledger::continuity_hash(canonical);
}

Result<OndovaMessagesOutboxItem> queue_ondova_messages_outbound_under_authority_with_status(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, OndovaOutboundMessageInput input,
    const identity::OndovaInstallationIdentity& installation, const identity::OndovaSigningKey& key,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view status, bool own_transaction) {
    if (status != STATUS_QUEUED && status != STATUS_COMPLETE) return fail(std::string(STATUS_INVALID));
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(require_message_identifier(input.conversation_id, "conversationId"));
    TRY(require_message_identifier(input.stream_id, "streamId"));
    TRY(require_message_identifier(input.idempotency_key, "idempotencyKey"));
    for (const auto* optional : {&input.message_id, &input.request_id, &input.reply_to_message_id,
                                 &input.sender_agent_id, &input.correlation_id, &input.causation_id})
        if (*optional) TRY(require_message_identifier(**optional, "outbound identifier"));
    const bool transfer = input.conversation_id == TRANSFER_SELF;
    const std::size_t limit = transfer ? MAX_TRANSFER_TEXT_BYTES : MAX_OUTBOUND_TEXT_BYTES;
    if (unicode::is_blank(input.text) || input.text.size() > limit) return fail(text_limit_sentence(limit));
    if (transfer && input.sender_agent_id) return fail(std::string(TRANSFER_AS_AGENT));
    const std::string fingerprint = TRY(outbound_request_fingerprint(input, status));

    const auto earlier =
        TRY(find_outbox_by_key_under_authority(db, keys, authority, installation.device_id, input.idempotency_key));
    if (earlier) {
        if (earlier->request_fingerprint == fingerprint) return *earlier;
        return fail(std::string(KEY_REUSED));
    }
    TRY(validate_outbound_conversation_membership(db, authority, input));

    if (!own_transaction) return append_outbound(db, keys, input, installation, key, authority, status, fingerprint);
    TRY(db.exec("BEGIN IMMEDIATE"));
    auto item = append_outbound(db, keys, input, installation, key, authority, status, fingerprint);
    if (!item) {
        static_cast<void>(db.exec("ROLLBACK"));
        return item;
    }
    TRY(db.exec("COMMIT"));
    return item;
}

Result<OndovaMessagesOutboxItem> queue_ondova_messages_outbound_under_authority_with_status(
    storage::Connection& db, OndovaOutboundMessageInput input, const identity::OndovaInstallationIdentity& installation,
    const identity::OndovaSigningKey& key, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view status, bool own_transaction) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return queue_ondova_messages_outbound_under_authority_with_status(db, keys, std::move(input), installation, key,
                                                                      authority, status, own_transaction);
}

NewConversationIds new_conversation_ids(std::string_view account_ref, std::string_view idempotency_key) {
    const std::string material = std::string(account_ref) + ":" + std::string(idempotency_key);
    const std::string h = ledger::continuity_hash(material).substr(0, CONVERSATION_HASH_DIGITS);
    return {"conversation.talix." + h, "stream.talix.messages." + h, "event.talix.conversation." + h};
}

Result<std::string> choose_conversation_title(const std::optional<std::string>& title, const json::Value* entry,
                                              std::string_view agent_id) {
    std::string chosen;
    const std::string_view trimmed = title ? unicode::trim_whitespace(*title) : std::string_view();
    if (!trimmed.empty()) {
        chosen = std::string(trimmed);
    } else if (entry != nullptr && entry->contains("displayName") && (*entry)["displayName"].is_string()) {
        chosen = (*entry)["displayName"].get<std::string>();
    } else {
        chosen = agent_id == "velmarr" ? "Velmarr" : "Ruvek";
    }
    bool readable = unicode::scalar_count(chosen) <= MAX_CONVERSATION_TITLE_SCALARS;
    unicode::for_each_scalar(chosen, [&](char32_t c, std::size_t, std::size_t) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) readable = false;
    });
    if (!readable) return fail(std::string(TITLE_INVALID));
    return chosen;
}

Result<OndovaMessageConversation> create_messages_conversation_under_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority,
    const identity::OndovaInstallationIdentity& installation, const identity::OndovaSigningKey& key,
    std::string_view agent_id, const std::optional<std::string>& title, std::string_view idempotency_key) {
    TRY(require_message_identifier(agent_id, "agentId"));
    TRY(require_message_identifier(idempotency_key, "idempotencyKey"));
    const auto entries = TRY(load_contacts_agents(db, keys, authority));
    const json::Value* entry = nullptr;
    for (const auto& candidate : entries) {
        const auto agent = candidate.find("agentId");
        if (agent != candidate.end() && agent->is_string() && agent->get_ref<const std::string&>() == agent_id) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr && agent_id != "velmarr" && agent_id != "ruvek") return fail(std::string(AGENT_UNAVAILABLE));
    const std::string chosen_title = TRY(choose_conversation_title(title, entry, agent_id));
    const NewConversationIds ids = new_conversation_ids(authority.owner_account_ref, idempotency_key);

    TRY(db.exec("BEGIN IMMEDIATE"));
    const auto body = [&]() -> Result<bool> {
        TRY(accounts::authority::assert_unchanged(db, authority));
        std::uint64_t unused = 0;
        const auto existing = TRY(load_conversation_summary(db, keys, authority, ids.conversation_id, unused));
        if (existing) {
            const json::Value& metadata = existing->metadata;
            const bool same = metadata.is_object() && metadata.contains("title") && metadata["title"].is_string() &&
                              metadata["title"].get<std::string>() == chosen_title && metadata.contains("agentId") &&
                              metadata["agentId"].is_string() && metadata["agentId"].get<std::string>() == agent_id;
            if (!same) return fail(std::string(CREATION_REUSED));
            return false;
        }
        const std::string now = now_rfc3339();
        ledger::ContinuityEventEnvelope envelope;
        envelope.event_id = ids.event_id;
        envelope.stream_id = ids.stream_id;
        envelope.stream_sequence = 1;
        set_origin(envelope, authority, installation, now);
        envelope.entity_id = ids.conversation_id;
        envelope.correlation_id = ids.conversation_id;
        envelope.causation_id = ids.event_id;
        envelope.payload.domain = std::string(MESSAGES_DOMAIN);
        envelope.payload.event_type = "conversation.upserted";
        envelope.payload.entity_id = ids.conversation_id;
        envelope.payload.data = json::Value{
            {"conversationId", ids.conversation_id},
            {"title", chosen_title},
            {"status", "open"},
            {"participants", json::Value::array({json::Value{{"participantId", authority.owner_account_ref}},
                                                 json::Value{{"participantId", "participant." + std::string(agent_id)},
                                                             {"agentId", std::string(agent_id)}}})}};
        TRY(seal_envelope(envelope, installation, key));
        TRY(ledger::insert_continuity_event(db, keys, envelope, now));
        static_cast<void>(TRY(communications::apply_continuity_projection(db, keys, envelope)));
        TRY(accounts::authority::assert_unchanged(db, authority));
        return true;
    };
    auto created = body();
    if (!created) {
        static_cast<void>(db.exec("ROLLBACK"));
        return fail(created.error());
    }
    if (!*created) {
        // An earlier creation of the same key: its view, read in the
        // transaction that found it.
        auto view = read_ondova_messages_conversation_under_authority(db, keys, authority, ids.conversation_id);
        if (!view) {
            static_cast<void>(db.exec("ROLLBACK"));
            return view;
        }
        TRY(db.exec("COMMIT"));
        return view;
    }
    TRY(db.exec("COMMIT"));
    return read_ondova_messages_conversation_under_authority(db, keys, authority, ids.conversation_id);
}

Result<json::Ordered> queue_ondova_messages_outbound(OndovaOutboundMessageInput input) {
    OndovaMessagesOutboxItem item;
    {
        auto db = TRY(open_messages_workspace());
        const auto signing = TRY(bridge::load_bridge_signing(db));
        const auto guard = TRY(accounts::authority::transition());
        const auto authority = TRY(signed_in_authority(db));
        crypto::OsContinuityKeyStore keyring;
        crypto::OperationKeyCache keys(keyring);
        item = TRY(queue_ondova_messages_outbound_under_authority_with_status(
            db, keys, std::move(input), signing.identity, signing.key, authority, STATUS_QUEUED, true));
    }
    outbound::notify_peer_outbox_enqueued(item.event.event_id);
    return outbox_item_json(item);
}

Result<json::Ordered> create_ondova_messages_conversation(std::string agent_id, std::optional<std::string> title,
                                                          std::string idempotency_key,
                                                          std::string expected_account_ref) {
    OndovaMessageConversation view;
    {
        auto db = TRY(open_messages_workspace());
        const auto signing = TRY(bridge::load_bridge_signing(db));
        const auto guard = TRY(accounts::authority::transition());
        const auto authority = TRY(signed_in_authority(db));
        if (authority.owner_account_ref != expected_account_ref) return fail(std::string(ACCOUNT_CHANGED_START_AGAIN));
        crypto::OsContinuityKeyStore keyring;
        crypto::OperationKeyCache keys(keyring);
        view = TRY(create_messages_conversation_under_authority(db, keys, authority, signing.identity, signing.key,
                                                                agent_id, title, idempotency_key));
    }
    // The conversation's event id, rung so the phone pulls it.
    std::string event_id = view.summary.conversation_id;
    constexpr std::string_view prefix = "conversation.talix.";
    if (event_id.starts_with(prefix)) event_id = "event.talix.conversation." + event_id.substr(prefix.size());
    outbound::notify_peer_outbox_enqueued(event_id);
    return conversation_json(view);
}

}  // namespace talix::ondova::messages
