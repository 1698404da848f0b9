#include "ondova/ledger/validation.h"

#include <algorithm>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/rfc3339.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/cursor.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/shape.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

Result<void> validate_continuity_message(std::string_view protocol_id, std::int64_t version,
                                         std::string_view message_type, std::string_view expected_type) {
    if (protocol_id != PROTOCOL_ID || version != PROTOCOL_VERSION) return fail("Unsupported continuity protocol version");
    if (message_type != expected_type) return fail(fmt::format("Expected continuity {} message", expected_type));
    return {};
}

Result<void> validate_continuity_auth(const ContinuityAuthContext& context) {
    TRY(validate_continuity_id(context.trusted_device_id, "trustedDeviceId"));
    TRY(validate_continuity_id(context.session_id, "sessionId"));
    TRY(validate_continuity_id(context.device_binding_key_id, "deviceBindingKeyId"));
    if (unicode::is_ascii_blank(context.device_proof)) {
        return fail("Continuity request authentication requires a device-bound Ed25519 or ES256 proof");
    }
    return {};
}

Result<void> validate_continuity_push(const accounts::authority::ActiveAccountAuthority& authority,
                                      const ContinuityPush& push, const ContinuityAuthContext& context,
                                      ContinuityTrustedDeviceVerifier& verifier, std::string_view idempotency_key,
                                      std::vector<ContinuityEventTexts>* texts) {
    TRY(validate_continuity_message(push.protocol_id, push.version, push.message_type, "push"));
    TRY(validate_continuity_auth(context));
    TRY(verifier.authorize_session(context));
    TRY(validate_continuity_id(push.request_id, "requestId"));
    TRY(validate_continuity_id(push.source_device_id, "sourceDeviceId"));
    TRY(validate_continuity_id(push.stream_id, "streamId"));
    if (push.source_device_id != context.trusted_device_id) {
        return fail("Continuity push sourceDeviceId does not match the session-bound trusted device");
    }
    if (idempotency_key.size() > MAX_IDEMPOTENCY_KEY_BYTES || unicode::is_ascii_blank(idempotency_key)) {
        return fail("Continuity Idempotency-Key must be between 1 and 256 bytes");
    }
    if (push.events.empty() || push.events.size() > MAX_PUSH_EVENTS) {
        return fail("Continuity push must contain between 1 and 1000 events");
    }
    if (push.base_cursor) {
        TRY(validate_continuity_cursor(*push.base_cursor));
        if (push.base_cursor->stream_id != push.stream_id) {
            return fail("Continuity push baseCursor streamId does not match push streamId");
        }
    }
    if (texts) {
        texts->clear();
        texts->reserve(push.events.size());
    }
    for (const auto& envelope : push.events) {
        TRY(accounts::authority::require_account_ref(authority, envelope.origin.account_ref));
        ContinuityEventTexts* made = texts ? &texts->emplace_back() : nullptr;
        TRY(validate_continuity_event(envelope, push, context, verifier, made));
    }
    for (const auto* list : {&push.blobs.manifests, &push.blobs.chunks}) {
        for (const auto& item : *list) {
            const auto found = item.is_object() ? item.find("accountRef") : item.end();
            if (!item.is_object() || found == item.end() || !found->is_string()) {
                return fail("Continuity blob envelope requires accountRef");
            }
            TRY(accounts::authority::require_account_ref(authority, found->get_ref<const std::string&>()));
        }
    }
    return {};
}

Result<void> validate_continuity_event(const ContinuityEventEnvelope& envelope, const ContinuityPush& push,
                                       const ContinuityAuthContext& context, ContinuityTrustedDeviceVerifier& verifier,
                                       ContinuityEventTexts* texts) {
    // 1. Identifiers.
    TRY(validate_continuity_id(envelope.event_id, "eventId"));
    TRY(validate_continuity_id(envelope.stream_id, "streamId"));
    TRY(validate_continuity_id(envelope.entity_id, "entityId"));
    TRY(validate_continuity_id(envelope.origin.device_id, "origin.deviceId"));
    TRY(validate_continuity_id(envelope.origin.runtime_id, "origin.runtimeId"));
    TRY(validate_continuity_id(envelope.hlc.node_id, "hlc.nodeId"));
    TRY(validate_continuity_id(envelope.correlation_id, "correlationId"));
    TRY(validate_continuity_id(envelope.causation_id, "causationId"));
    TRY(validate_continuity_id(envelope.payload.entity_id, "payload.entityId"));
    TRY(validate_continuity_id(envelope.signature.key_id, "signature.keyId"));
    // 2-5. Binding to the push and the session, ranges, product word.
    if (envelope.stream_id != push.stream_id || envelope.origin.device_id != context.trusted_device_id) {
        return fail("Continuity event stream or origin device does not match the session-bound push envelope");
    }
    if (envelope.payload.entity_id != envelope.entity_id) {
        return fail("Continuity payload entityId does not match the event entityId");
    }
    if (envelope.stream_sequence < 1 || envelope.revision < 1 || envelope.hlc.counter < 0) {
        return fail("Continuity event sequence, revision, and HLC counter must be positive");
    }
    if (envelope.origin.product != "talix" && envelope.origin.product != "ondova") {
        return fail("Continuity event origin product must be talix or ondova");
    }
    // 6. Times.
    if (!common::parse_rfc3339_instant(envelope.hlc.wall_time)) return fail("Continuity HLC wallTime is not RFC 3339");
    if (!common::parse_rfc3339_instant(envelope.occurred_at)) return fail("Continuity occurredAt is not RFC 3339");
    // 7-9. Hash and signature metadata.
    if (envelope.integrity.hash_algorithm != HASH_ALGORITHM_SHA256 || !is_sha256(envelope.integrity.content_hash)) {
        return fail("Continuity event integrity must use a SHA-256 contentHash");
    }
    if (envelope.integrity.previous_event_hash && !is_sha256(*envelope.integrity.previous_event_hash)) {
        return fail("Continuity previousEventHash must be SHA-256 or null");
    }
    if ((envelope.signature.algorithm != "Ed25519" && envelope.signature.algorithm != "ES256") ||
        envelope.signature.value.empty()) {
        return fail("Continuity event signature metadata must declare Ed25519 or ES256");
    }
    // 10-11. Size bounds on the compact text in declaration order.
    std::string payload_text = TRY(to_direct_text(envelope.payload));
    if (payload_text.size() > MAX_PAYLOAD_BYTES) {
        return fail("Continuity payload exceeds the bounded payload size");
    }
    std::string envelope_text = TRY(to_direct_text(envelope));
    if (envelope_text.size() > MAX_ENVELOPE_BYTES) {
        return fail("Continuity event exceeds the bounded event size");
    }
    // 12. The content hash, recomputed (with the signed bytes of step 14
    // from the same value form).
    auto digests = continuity_envelope_digests(envelope);
    if (TRY(std::move(digests.content_hash)) != envelope.integrity.content_hash) {
        return fail("Continuity event contentHash does not match canonical payload bytes");
    }
    // 13. Member screening by domain.
    if (envelope.payload.domain == "vault.metadata") {
        TRY(vault::validate_vault_continuity_event_for_append(envelope, push.account_ref, context.trusted_device_id));
    } else if (envelope.payload.domain != "memory") {
        TRY(routes::reject_credential_shaped_wire_keys(envelope.payload.data));
    }
    // 14. The signature over the signed bytes.
    const std::string signed_bytes = TRY(std::move(digests.signed_envelope));
    TRY(verifier.verify_canonical_event_signature(context, envelope, signed_bytes));
    // 15-16. Velmarr inbound screen, then the domain's payload shape.
    TRY(velmarr_bridge::validate_inbound_velmarr_event(envelope));
    TRY(validate_domain_projection_shape(envelope));
    if (texts) *texts = {std::move(payload_text), std::move(envelope_text)};
    return {};
}

Result<std::int64_t> highest_stream_sequence(storage::Connection& database, std::string_view stream_id) {
    const auto authority = TRY(accounts::authority::active(database));
    return highest_stream_sequence_for_account(database, authority.owner_account_ref, stream_id);
}

Result<std::int64_t> highest_stream_sequence_for_account(storage::Connection& database, std::string_view account_ref,
                                                         std::string_view stream_id) {
    const auto highest = TRY(database.query_one_cached(
        "SELECT COALESCE(MAX(stream_sequence), 0) FROM ondova_continuity_ledger "
        "WHERE owner_account_ref = ?1 AND stream_id = ?2",
        [](const storage::Statement& row) { return row.column_int64(0); }, account_ref, stream_id));
    return highest.value_or(0);
}

Result<void> validate_previous_event_hash(storage::Connection& database, const ContinuityEventEnvelope& envelope) {
    const auto authority = TRY(accounts::authority::active(database));
    return validate_previous_event_hash_for_account(database, authority.owner_account_ref, envelope);
}

Result<void> validate_previous_event_hash_for_account(storage::Connection& database, std::string_view account_ref,
                                                      const ContinuityEventEnvelope& envelope) {
    TRY(accounts::ref::validate_account_ref(envelope.origin.account_ref));
    if (envelope.origin.account_ref != account_ref) {
        return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    }
    const auto& previous = envelope.integrity.previous_event_hash;
    if (envelope.stream_sequence <= 1) {
        if (previous) return fail("Continuity previousEventHash does not match the prior event in its stream");
        return {};
    }
    const auto prior = TRY(database.query_one_cached(
        "SELECT content_hash FROM ondova_continuity_ledger "
        "WHERE owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence = ?3",
        [](const storage::Statement& row) { return row.column_text(0); }, account_ref, envelope.stream_id,
        envelope.stream_sequence - 1));
    if (!prior) {
        // Nothing of the stream stored: the phone's stream starts here for us.
        if (TRY(highest_stream_sequence_for_account(database, account_ref, envelope.stream_id)) == 0) return {};
        if (!previous) return {};
        return fail("Continuity previousEventHash does not match the prior event in its stream");
    }
    if (previous && *previous == *prior) return {};
    return fail("Continuity previousEventHash does not match the prior event in its stream");
}

json::Value rejected_envelope_detail(const ContinuityEventEnvelope& envelope) {
    json::Value detail = json::Value::object();
    detail["rejected"] = true;
    detail["rejectedEnvelope"] = to_value(envelope);
    return detail;
}

}  // namespace talix::ondova::ledger
