#include "ondova/ledger/velmarr_events.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/canonical_json.h"
#include "common/rfc3339.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/hashing.h"

namespace talix::ondova::velmarr_bridge {

namespace velmarr_events_detail {

using Envelope = ledger::ContinuityEventEnvelope;

constexpr std::string_view ID_DOMAIN_TAG = "corvantis.talix.velmarr-remote.v1";
constexpr std::size_t ID_HASH_DIGITS = 24;
constexpr std::string_view ENTITY_MISMATCH = "Continuity Velmarr envelope and payload entity IDs must match";

std::string requires_text(std::string_view name) { return fmt::format("Continuity Velmarr requires payload.data.{}", name); }
std::string id_label(std::string_view name) { return fmt::format("payload.data.{}", name); }

const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(name));
    return found == object.end() ? nullptr : &*found;
}

bool present(const json::Value& object, std::string_view name) { return member(object, name) != nullptr; }

// A product that the table of each type allows.
Result<void> require_product(const Envelope& e, std::string_view product, std::string_view message) {
    if (e.origin.product != product) return fail(std::string(message));
    return {};
}

Result<void> not_tombstone(const Envelope& e, std::string_view message) {
    if (e.tombstone) return fail(std::string(message));
    return {};
}

Result<void> optional_id(const json::Value& data, std::string_view name) {
    if (present(data, name)) TRY(validate_id_value(data, name));
    return {};
}

Result<void> validate_talix_session(const json::Value& session) {
    if (!session.is_object()) return fail("Continuity Velmarr talixSession must be an object");
    TRY(exact_fields(session, {"sessionId", "runtimeId", "boundAt"}));
    TRY(validate_id_value(session, "sessionId"));
    TRY(optional_id(session, "runtimeId"));
    const std::string bound_at = TRY(required_string(session, "boundAt"));
    if (!common::parse_rfc3339_instant(bound_at)) return fail("Continuity Velmarr talixSession.boundAt must be RFC 3339");
    return {};
}

Result<void> validate_thread(const Envelope& e, bool tombstone) {
    const json::Value& data = e.payload.data;
    if (tombstone) {
        TRY(exact_fields(data, {"agentId", "bindingId", "conversationId", "archived"}));
    } else {
        TRY(exact_fields(data, {"agentId", "bindingId", "conversationId", "talixSession", "title", "origin", "archived"}));
    }
    const std::string binding_id = TRY(required_string(data, "bindingId"));
    TRY(require_entity(e, binding_id));
    TRY(validate_id_value(data, "conversationId"));
    const bool archived = TRY(required_bool(data, "archived"));
    if (archived != tombstone || e.tombstone != tombstone)
        return fail("Continuity Velmarr thread tombstone operation does not match payload");
    if (tombstone) return {};
    TRY(bounded_string(data, "title", 120));
    const std::string origin = TRY(enum_string(data, "origin", {"native_ondova", "talix_os"}));
    const std::string_view product = origin == "native_ondova" ? "ondova" : "talix";
    if (e.origin.product != product)
        return fail("Continuity Velmarr thread origin does not match the signed event owner");
    if (const json::Value* session = member(data, "talixSession")) TRY(validate_talix_session(*session));
    return {};
}

Result<void> validate_watermarks(const json::Value& data) {
    const json::Value* watermarks = member(data, "watermarks");
    if (watermarks == nullptr || !watermarks->is_object()) return fail("Continuity Velmarr watermarks must be an object");
    TRY(exact_fields(*watermarks, {"native", "zurirorer"}));
    for (const std::string_view stream : {std::string_view("native"), std::string_view("zurirorer")}) {
        const json::Value* mark = member(*watermarks, stream);
        if (mark == nullptr || !mark->is_object())
            return fail(fmt::format("Continuity Velmarr watermarks.{} must be an object", stream));
        TRY(exact_fields(*mark, {"streamId", "lastSequence", "lastEventId"}));
        TRY(validate_id_value(*mark, "streamId"));
        const json::Value* last = member(*mark, "lastEventId");
        if (last == nullptr || !(last->is_null() || last->is_string()))
            return fail(fmt::format("Continuity Velmarr watermarks.{}.lastEventId must be an ID or null", stream));
        if (last->is_string())
            TRY(ledger::validate_continuity_id(last->get_ref<const std::string&>(), "payload.data.watermarks.lastEventId"));
        TRY(bounded_integer(*mark, "lastSequence", 0, std::numeric_limits<std::int64_t>::max()));
    }
    return {};
}

Result<void> validate_activation(const Envelope& e, bool receipt) {
    const json::Value& data = e.payload.data;
    if (receipt) {
        TRY(exact_fields(data, {"agentId", "receiptId", "activationId", "conversationId", "source", "target",
                                "accountGeneration", "trustId", "watermarks", "selectedReceiptRefs",
                                "redactionCount", "contentHash", "status", "reason"}));
    } else {
        TRY(exact_fields(data, {"agentId", "activationId", "conversationId", "source", "target", "accountGeneration",
                                "trustId", "watermarks", "selectedReceiptRefs", "redactionCount", "contentHash"}));
    }
    TRY(require_product(e, receipt ? "talix" : "ondova", "Continuity Velmarr activation event has the wrong product owner"));
    const std::string activation_id = TRY(validate_id_value(data, "activationId"));
    if (receipt) {
        const std::string receipt_id = TRY(validate_id_value(data, "receiptId"));
        TRY(require_entity(e, receipt_id));
    } else {
        TRY(require_entity(e, activation_id));
    }
    TRY(validate_id_value(data, "conversationId"));
    TRY(validate_id_value(data, "trustId"));
    TRY(enum_string(data, "source", {"native_ondova"}));
    TRY(enum_string(data, "target", {"talix_os"}));
    TRY(bounded_integer(data, "accountGeneration", 1, MAX_ACCOUNT_GENERATION));
    TRY(bounded_integer(data, "redactionCount", 0, 1000000));
    const std::string hash = TRY(required_string(data, "contentHash"));
    if (!ledger::is_sha256(hash)) return fail("Continuity Velmarr activation contentHash must be SHA-256");
    TRY(validate_watermarks(data));
    TRY(validate_id_array(data, "selectedReceiptRefs"));
    if (receipt) {
        const std::string status = TRY(enum_string(data, "status", {"accepted", "duplicate", "noop", "rejected"}));
        if (status == "rejected" || present(data, "reason")) TRY(bounded_string(data, "reason", 400));
    }
    return not_tombstone(e, "Continuity Velmarr activation events cannot be tombstones");
}

Result<void> validate_turn_request(const Envelope& e) {
    const json::Value& data = e.payload.data;
    TRY(exact_fields(data, {"agentId", "conversationId", "requestId", "messageId", "content", "attachmentRefs",
                            "activationId"}));
    TRY(require_product(e, "ondova", "Continuity Velmarr turn request must be owned by Ondova"));
    const std::string request_id = TRY(validate_id_value(data, "requestId"));
    TRY(require_entity(e, request_id));
    if (request_id != e.correlation_id) return fail("Continuity Velmarr turn correlationId must equal requestId");
    TRY(validate_id_value(data, "conversationId"));
    TRY(validate_id_value(data, "messageId"));
    TRY(validate_id_value(data, "activationId"));
    TRY(bounded_string(data, "content", 20000));
    TRY(validate_id_array(data, "attachmentRefs"));
    return not_tombstone(e, "Continuity Velmarr turn requests cannot be tombstones");
}

Result<void> validate_turn_status(const Envelope& e) {
    const json::Value& data = e.payload.data;
    TRY(exact_fields(data, {"agentId", "lifecycleId", "requestId", "conversationId", "status", "receiptId",
                            "runtimeId", "modelId", "summary", "proofRefs"}));
    TRY(require_product(e, "talix", "Continuity Velmarr turn status must be owned by TALIX"));
    const std::string lifecycle_id = TRY(validate_id_value(data, "lifecycleId"));
    const std::string request_id = TRY(validate_id_value(data, "requestId"));
    TRY(require_entity(e, lifecycle_id));
    if (request_id != e.correlation_id || request_id == lifecycle_id)
        return fail("Continuity Velmarr lifecycle identity or correlation is invalid");
    TRY(validate_id_value(data, "conversationId"));
    const std::string receipt_id = TRY(validate_id_value(data, "receiptId"));
    if (receipt_id == request_id || receipt_id == lifecycle_id)
        return fail("Continuity Velmarr receipt, request, and lifecycle IDs must be distinct");
    TRY(enum_string(data, "status",
                    {"queued", "running", "blocked", "failed", "completed", "cancelled", "interrupted_by_restart"}));
    TRY(optional_id(data, "runtimeId"));
    TRY(optional_id(data, "modelId"));
    if (const json::Value* runtime = member(data, "runtimeId");
        runtime != nullptr && runtime->is_string() && runtime->get_ref<const std::string&>() != e.origin.runtime_id)
        return fail("Continuity Velmarr lifecycle runtimeId must match event origin");
    if (present(data, "summary")) TRY(bounded_string(data, "summary", 1000));
    if (present(data, "proofRefs")) TRY(validate_id_array(data, "proofRefs"));
    return not_tombstone(e, "Continuity Velmarr turn status cannot be a tombstone");
}

Result<void> validate_turn_milestone(const Envelope& e) {
    const json::Value& data = e.payload.data;
    TRY(exact_fields(data, {"agentId", "milestoneId", "lifecycleId", "requestId", "conversationId", "sequence",
                            "milestone", "label", "runtimeId", "modelId"}));
    TRY(require_product(e, "talix", "Continuity Velmarr turn milestone must be owned by TALIX"));
    const std::string milestone_id = TRY(validate_id_value(data, "milestoneId"));
    TRY(require_entity(e, milestone_id));
    const std::string request_id = TRY(validate_id_value(data, "requestId"));
    TRY(validate_id_value(data, "lifecycleId"));
    TRY(validate_id_value(data, "conversationId"));
    if (request_id != e.correlation_id) return fail("Continuity Velmarr milestone correlationId must equal requestId");
    TRY(bounded_integer(data, "sequence", 1, 4));
    TRY(enum_string(data, "milestone", {"accepted", "work_started", "done", "failed"}));
    TRY(bounded_string(data, "label", 80));
    TRY(optional_id(data, "runtimeId"));
    TRY(optional_id(data, "modelId"));
    return not_tombstone(e, "Continuity Velmarr turn milestones cannot be tombstones");
}

}  // namespace velmarr_events_detail

using namespace velmarr_events_detail;

Result<std::string> required_string(const json::Value& object, std::string_view name) {
    const json::Value* value = member(object, name);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
        return fail(requires_text(name));
    return value->get<std::string>();
}

Result<std::string> enum_string(const json::Value& object, std::string_view name,
                                std::initializer_list<std::string_view> allowed) {
    std::string text = TRY(required_string(object, name));
    for (const auto option : allowed) {
        if (text == option) return text;
    }
    return fail(fmt::format("Continuity Velmarr payload.data.{} is invalid", name));
}

Result<std::string> bounded_string(const json::Value& object, std::string_view name, std::size_t max_bytes) {
    std::string text = TRY(required_string(object, name));
    if (text.size() > max_bytes) return fail(fmt::format("Continuity Velmarr payload.data.{} exceeds its limit", name));
    return text;
}

Result<std::int64_t> bounded_integer(const json::Value& object, std::string_view name, std::int64_t min,
                                     std::int64_t max) {
    const json::Value* value = member(object, name);
    std::optional<std::int64_t> number;
    if (value != nullptr && value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const auto unsigned_value = value->get<std::uint64_t>();
            if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                number = static_cast<std::int64_t>(unsigned_value);
        } else {
            number = value->get<std::int64_t>();
        }
    }
    if (!number) return fail(fmt::format("Continuity Velmarr requires integer payload.data.{}", name));
    if (*number < min || *number > max)
        return fail(fmt::format("Continuity Velmarr payload.data.{} is outside its limit", name));
    return *number;
}

Result<bool> required_bool(const json::Value& object, std::string_view name) {
    const json::Value* value = member(object, name);
    if (value == nullptr || !value->is_boolean())
        return fail(fmt::format("Continuity Velmarr requires boolean payload.data.{}", name));
    return value->get<bool>();
}

Result<std::string> validate_id_value(const json::Value& object, std::string_view name) {
    std::string text = TRY(required_string(object, name));
    TRY(ledger::validate_continuity_id(text, id_label(name)));
    return text;
}

Result<void> validate_id_array(const json::Value& object, std::string_view name) {
    const json::Value* value = member(object, name);
    if (value == nullptr || !value->is_array())
        return fail(fmt::format("Continuity Velmarr requires array payload.data.{}", name));
    if (value->size() > MAX_ID_LIST) return fail(fmt::format("Continuity Velmarr payload.data.{} exceeds its limit", name));
    std::set<std::string_view> seen;
    for (const json::Value& element : *value) {
        if (!element.is_string()) return fail(fmt::format("Continuity Velmarr payload.data.{} must contain IDs", name));
        const std::string& text = element.get_ref<const std::string&>();
        TRY(ledger::validate_continuity_id(text, id_label(name)));
        if (!seen.insert(text).second)
            return fail(fmt::format("Continuity Velmarr payload.data.{} contains a duplicate", name));
    }
    return {};
}

Result<void> exact_fields(const json::Value& object, std::initializer_list<std::string_view> allowed) {
    if (!object.is_object()) return {};
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const auto name : allowed) known = known || key == name;
        if (!known) return fail("Continuity Velmarr payload contains an unknown field");
    }
    return {};
}

Result<void> require_entity(const ledger::ContinuityEventEnvelope& envelope, std::string_view id) {
    if (envelope.entity_id != id || envelope.payload.entity_id != id) return fail(std::string(ENTITY_MISMATCH));
    return {};
}

Result<void> validate_velmarr_event_shape(const ledger::ContinuityEventEnvelope& envelope) {
    if (envelope.payload.domain != VELMARR_DOMAIN) return {};
    const json::Value& data = envelope.payload.data;
    if (!data.is_object()) return fail("Continuity Velmarr payload data must be an object");
    if (TRY(required_string(data, "agentId")) != VELMARR_AGENT_ID) return fail("Continuity Velmarr agentId must be velmarr");
    const std::string_view type = envelope.payload.event_type;
    if (type == THREAD_UPSERTED) return validate_thread(envelope, false);
    if (type == THREAD_TOMBSTONED) return validate_thread(envelope, true);
    if (type == ACTIVATION_REQUESTED) return validate_activation(envelope, false);
    if (type == ACTIVATION_RECEIPTED) return validate_activation(envelope, true);
    if (type == TURN_REQUESTED) return validate_turn_request(envelope);
    if (type == TURN_STATUS) return validate_turn_status(envelope);
    if (type == TURN_MILESTONE) return validate_turn_milestone(envelope);
    return fail("Continuity Velmarr event type is not supported by contract pack 1.4");
}

// The ledger's gate hook.
Result<void> validate_velmarr_continuity_event(const ledger::ContinuityEventEnvelope& envelope) {
    return validate_velmarr_event_shape(envelope);
}

std::string deterministic_velmarr_id(std::string_view prefix, std::string_view a, std::string_view b,
                                     std::string_view c) {
    std::string material(ID_DOMAIN_TAG);
    for (const std::string_view part : {a, b, c}) {
        material.push_back('\0');
        material.append(part);
    }
    return fmt::format("{}.{}", prefix, ledger::continuity_hash(material).substr(0, ID_HASH_DIGITS));
}

Result<std::string> velmarr_payload_hash(const ledger::ContinuityEventEnvelope& envelope) {
    const std::string text = TRY(json::canonical_json(envelope.payload.data));
    return ledger::continuity_hash(text);
}

Result<std::int64_t> activation_watermark(const json::Value& payload, std::string_view stream) {
    const std::string missing = fmt::format("Continuity Velmarr activation is missing {} watermark", stream);
    const json::Value* watermarks = member(payload, "watermarks");
    const json::Value* mark = watermarks == nullptr ? nullptr : member(*watermarks, stream);
    if (mark == nullptr || !present(*mark, "lastSequence")) return fail(missing);
    auto sequence = bounded_integer(*mark, "lastSequence", std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max());
    if (!sequence) return fail(missing);
    return *sequence;
}

std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes so the cut never splits a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace talix::ondova::velmarr_bridge
