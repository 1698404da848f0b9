#include "ondova/messages/records.h"

#include "dispatcher/record_stream.h"

namespace talix::ondova::messages {

bool is_message_identifier(std::string_view value) {
    if (value.empty() || value.size() > MAX_MESSAGE_IDENTIFIER_BYTES) return false;
    for (const char c : value) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

Result<void> require_message_identifier(std::string_view value, std::string_view field) {
    if (is_message_identifier(value)) return {};
    return fail(std::string(field) + " is not a continuity contract identifier");
}

const dispatcher::RecordTable& record_table(const OndovaOutboundMessageInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using I = OndovaOutboundMessageInput;
    // The members after idempotencyKey may be left off the end of the array
    // form, so they are "defaulted" rather than "optional".
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&I::conversation_id>("conversationId", Presence::required),
        field<&I::stream_id>("streamId", Presence::required),
        field<&I::text>("text", Presence::required),
        field<&I::idempotency_key>("idempotencyKey", Presence::required),
        field<&I::format>("format", Presence::defaulted),
        field<&I::message_id>("messageId", Presence::defaulted),
        field<&I::request_id>("requestId", Presence::defaulted),
        field<&I::reply_to_message_id>("replyToMessageId", Presence::defaulted),
        field<&I::sender_agent_id>("senderAgentId", Presence::defaulted),
        field<&I::correlation_id>("correlationId", Presence::defaulted),
        field<&I::causation_id>("causationId", Presence::defaulted),
        field<&I::attachment_ids>("attachmentIds", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"OndovaOutboundMessageInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, OndovaOutboundMessageInput& out) {
    out = dispatcher::read_or_throw<OndovaOutboundMessageInput>(value);
}

const dispatcher::RecordTable& record_table(const OndovaMessagesOutboxItem*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using O = OndovaMessagesOutboxItem;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&O::receipt_id>("receiptId", Presence::required),
        field<&O::idempotency_key>("idempotencyKey", Presence::required),
        field<&O::request_fingerprint>("requestFingerprint", Presence::required),
        field<&O::status>("status", Presence::required),
        field<&O::attempt_count>("attemptCount", Presence::required),
        field<&O::last_error>("lastError", Presence::optional),
        field<&O::dispatch_dependency>("dispatchDependency", Presence::defaulted),
        field<&O::execution_state>("executionState", Presence::optional),
        field<&O::execution_detail>("executionDetail", Presence::optional),
        field<&O::event>("event", Presence::required),
        field<&O::created_at>("createdAt", Presence::required),
        field<&O::updated_at>("updatedAt", Presence::required),
        field<&O::sync_receipt_id>("syncReceiptId", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"OndovaMessagesOutboxItem", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

std::string outbox_dispatch_dependency() { return std::string(OUTBOX_DISPATCH_DEPENDENCY); }

Result<OndovaMessagesOutboxItem> read_outbox_item_text(std::string_view text) {
    return dispatcher::read_stream_text<OndovaMessagesOutboxItem>(text);
}

Result<std::string> write_outbox_item_text(const OndovaMessagesOutboxItem& item) {
    return dispatcher::write_text(item);
}

json::Ordered outbox_item_json(const OndovaMessagesOutboxItem& item) { return dispatcher::to_ordered(item); }

Result<OndovaOutboundMessageInput> read_outbound_input(const json::Value& value) {
    return dispatcher::read_value<OndovaOutboundMessageInput>(value);
}

Result<OndovaOutboundMessageInput> read_outbound_input_text(std::string_view text) {
    return dispatcher::read_stream_text<OndovaOutboundMessageInput>(text);
}

std::optional<std::string> payload_text(const ledger::ContinuityEventEnvelope& event, std::string_view name) {
    const json::Value& data = event.payload.data;
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find(name);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace talix::ondova::messages
