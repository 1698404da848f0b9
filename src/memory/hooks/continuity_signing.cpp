#include "memory/hooks/continuity_signing.h"

#include <utility>

#include "base/canonical_json.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"

namespace talix::memory::hooks {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const MemoryContinuitySigningContext*) {
    using C = MemoryContinuitySigningContext;
    static constexpr FieldRow FIELDS[] = {
        field<&C::account_ref>("accountRef", Presence::required),
        field<&C::stream_id>("streamId", Presence::required),
        field<&C::stream_sequence>("streamSequence", Presence::required),
        field<&C::runtime_id>("runtimeId", Presence::required),
        field<&C::correlation_id>("correlationId", Presence::required),
        field<&C::causation_id>("causationId", Presence::required),
        field<&C::previous_event_hash>("previousEventHash", Presence::optional),
    };
    static constexpr RecordTable TABLE{"MemoryContinuitySigningContext", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const MemoryContinuityOrigin*) {
    using O = MemoryContinuityOrigin;
    static constexpr FieldRow FIELDS[] = {
        field<&O::account_ref>("accountRef", Presence::required),
        field<&O::product>("product", Presence::required),
        field<&O::device_id>("deviceId", Presence::required),
        field<&O::runtime_id>("runtimeId", Presence::required),
    };
    static constexpr RecordTable TABLE{"MemoryContinuityOrigin", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const MemoryContinuityIntegrity*) {
    using I = MemoryContinuityIntegrity;
    static constexpr FieldRow FIELDS[] = {
        field<&I::hash_algorithm>("hashAlgorithm", Presence::required),
        field<&I::content_hash>("contentHash", Presence::required),
        field<&I::previous_event_hash>("previousEventHash", Presence::optional),
    };
    static constexpr RecordTable TABLE{"MemoryContinuityIntegrity", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const MemoryContinuitySignature*) {
    using S = MemoryContinuitySignature;
    static constexpr FieldRow FIELDS[] = {
        field<&S::algorithm>("algorithm", Presence::required),
        field<&S::key_id>("keyId", Presence::required),
        field<&S::value>("value", Presence::required),
    };
    static constexpr RecordTable TABLE{"MemoryContinuitySignature", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const UnsignedMemoryContinuityEnvelope*) {
    using U = UnsignedMemoryContinuityEnvelope;
    static constexpr FieldRow FIELDS[] = {
        field<&U::event_id>("eventId", Presence::required),
        field<&U::stream_id>("streamId", Presence::required),
        field<&U::stream_sequence>("streamSequence", Presence::required),
        field<&U::hlc>("hlc", Presence::required),
        field<&U::occurred_at>("occurredAt", Presence::required),
        field<&U::entity_id>("entityId", Presence::required),
        field<&U::revision>("revision", Presence::required),
        field<&U::tombstone>("tombstone", Presence::required),
        field<&U::origin>("origin", Presence::required),
        field<&U::correlation_id>("correlationId", Presence::required),
        field<&U::causation_id>("causationId", Presence::required),
        field<&U::payload>("payload", Presence::required),
    };
    static constexpr RecordTable TABLE{"UnsignedMemoryContinuityEnvelope", FIELDS, UnknownKeys::skip};
    return TABLE;
}

namespace {

// The payload's four optional data texts are left out when absent, exactly
// as the event itself is written.
template <class J>
J envelope_tree(const UnsignedMemoryContinuityEnvelope& envelope) {
    J value;
    if constexpr (std::is_same_v<J, json::Ordered>) {
        value = dispatcher::to_ordered(envelope);
    } else {
        value = dispatcher::to_plain(envelope);
    }
    auto& data = value["payload"]["data"];
    for (const char* key : {"projectId", "threadId", "freshUntil", "correctionOf"}) {
        if (data.contains(key) && data[key].is_null()) data.erase(key);
    }
    return value;
}

bool is_lower_hex_sha256(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

Result<MemoryContinuitySigningContext> read_signing_context(const json::Value& value) {
    if (!value.is_object() && !value.is_array()) {
        return fail(dispatcher::invalid_type(value, "struct MemoryContinuitySigningContext"));
    }
    return dispatcher::read_value<MemoryContinuitySigningContext>(value);
}

json::Value to_value(const SignedMemoryContinuityEnvelope& signed_envelope) {
    json::Value value = envelope_tree<json::Value>(signed_envelope.envelope);
    value["integrity"] = dispatcher::to_plain(signed_envelope.integrity);
    value["signature"] = dispatcher::to_plain(signed_envelope.signature);
    return value;
}

Result<std::string> to_text(const SignedMemoryContinuityEnvelope& signed_envelope) {
    json::Ordered value = envelope_tree<json::Ordered>(signed_envelope.envelope);
    value["integrity"] = dispatcher::to_ordered(signed_envelope.integrity);
    value["signature"] = dispatcher::to_ordered(signed_envelope.signature);
    return json::write_compact(value);
}

Result<void> validate_signing_context_ownership(const MemoryContinuitySigningContext& context,
                                                std::string_view active_account_ref,
                                                std::string_view source_device_id) {
    if (context.account_ref != active_account_ref) {
        return fail("memory continuity signing accountRef does not match the active account");
    }
    std::string expected = "stream.memory.";
    expected.append(active_account_ref).append(".").append(source_device_id);
    if (context.stream_id != expected) {
        return fail("memory continuity signing streamId does not belong to the active account and source device");
    }
    return {};
}

Result<std::string> envelope_content_hash(const UnsignedMemoryContinuityEnvelope& envelope) {
    const std::string text = TRY(json::canonical_json(envelope_tree<json::Value>(envelope)));
    return crypto::sha256_hex(text);
}

Result<json::Value> signing_value(const UnsignedMemoryContinuityEnvelope& envelope,
                                  const MemoryContinuityIntegrity& integrity) {
    json::Value value = envelope_tree<json::Value>(envelope);
    value["integrity"] = dispatcher::to_plain(integrity);
    // A json::Value keeps its members in byte order at every depth already:
    // the canonical form of the object is the object itself.
    return value;
}

Result<MemoryContinuitySigningRequest> prepare_signing_request(const MemoryContinuityEvent& event,
                                                              MemoryContinuitySigningContext context) {
    TRY(MemoryContinuityEvent::validate_for_signing(event));
    if (context.stream_sequence < 1) return fail("continuity streamSequence must be at least 1");
    TRY(validate_continuity_id("accountRef", context.account_ref));
    TRY(validate_continuity_id("streamId", context.stream_id));
    TRY(validate_continuity_id("runtimeId", context.runtime_id));
    TRY(validate_continuity_id("correlationId", context.correlation_id));
    TRY(validate_continuity_id("causationId", context.causation_id));
    if (context.previous_event_hash && !is_lower_hex_sha256(*context.previous_event_hash)) {
        return fail("previousEventHash must be a 64-character SHA-256 hex value");
    }

    MemoryContinuitySigningRequest request;
    UnsignedMemoryContinuityEnvelope& envelope = request.envelope;
    envelope.event_id = event.event_id;
    envelope.stream_id = std::move(context.stream_id);
    envelope.stream_sequence = context.stream_sequence;
    envelope.hlc = event.hlc;
    envelope.occurred_at = event.occurred_at;
    envelope.entity_id = event.entity_id;
    envelope.revision = event.revision;
    envelope.tombstone = event.tombstone;
    envelope.origin = MemoryContinuityOrigin{std::move(context.account_ref), std::string(CONTINUITY_PRODUCT),
                                             event.source_device_id, std::move(context.runtime_id)};
    envelope.correlation_id = std::move(context.correlation_id);
    envelope.causation_id = std::move(context.causation_id);
    envelope.payload = event.payload;

    std::string content_hash = TRY(envelope_content_hash(envelope));
    request.integrity = MemoryContinuityIntegrity{std::string(CONTINUITY_HASH_ALGORITHM), std::move(content_hash),
                                                  std::move(context.previous_event_hash)};
    const json::Value value = TRY(signing_value(envelope, request.integrity));
    request.signing_bytes = TRY(json::canonical_json(value));
    return request;
}

Result<SignedMemoryContinuityEnvelope> MemoryContinuitySigningRequest::sign_with_ed25519(
    std::string_view key_id, crypto::ByteView private_key) && {
    TRY(validate_continuity_id("signature.keyId", key_id));
    const crypto::Ed25519Signature signature =
        TRY(crypto::ed25519_sign(private_key, crypto::as_bytes(signing_bytes)));
    SignedMemoryContinuityEnvelope out;
    out.envelope = std::move(envelope);
    out.integrity = std::move(integrity);
    out.signature = MemoryContinuitySignature{std::string(CONTINUITY_SIGNATURE_ALGORITHM), std::string(key_id),
                                              crypto::base64url_encode(crypto::ByteView(signature))};
    return out;
}

}  // namespace talix::memory::hooks
