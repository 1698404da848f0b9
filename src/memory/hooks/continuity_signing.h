// Signing of memory continuity events: one validated event plus the caller's
// place for it on the account's memory stream becomes an Ed25519-signed,
// hash-chained envelope with exactly the members of the phone link's
// continuity envelope. The content hash and the signed bytes are the
// continuity wire form's canonical JSON (json::canonical_json, "1e+16"), not
// the ledger's own spelling, so the phone link recomputes the same bytes.
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "dispatcher/record_codec.h"
#include "memory/hooks/continuity_event.h"

namespace talix::memory::hooks {

inline constexpr std::string_view CONTINUITY_PRODUCT = "talix";
inline constexpr std::string_view CONTINUITY_HASH_ALGORITHM = "sha256";
inline constexpr std::string_view CONTINUITY_SIGNATURE_ALGORITHM = "Ed25519";

// Where the caller places an event on its stream. Read from an object
// (unknown members skipped) or an array of exactly seven values in this order.
struct MemoryContinuitySigningContext {
    std::string account_ref;
    std::string stream_id;
    std::int64_t stream_sequence = 0;
    std::string runtime_id;
    std::string correlation_id;
    std::string causation_id;
    std::optional<std::string> previous_event_hash;

    friend bool operator==(const MemoryContinuitySigningContext&, const MemoryContinuitySigningContext&) = default;
};
const dispatcher::RecordTable& record_table(const MemoryContinuitySigningContext*);

// The command argument "context": an object or an array of seven; the
// reader's sentence otherwise.
[[nodiscard]] Result<MemoryContinuitySigningContext> read_signing_context(const json::Value& value);

struct MemoryContinuityOrigin {
    std::string account_ref;
    std::string product;
    std::string device_id;
    std::string runtime_id;

    friend bool operator==(const MemoryContinuityOrigin&, const MemoryContinuityOrigin&) = default;
};
const dispatcher::RecordTable& record_table(const MemoryContinuityOrigin*);

struct MemoryContinuityIntegrity {
    std::string hash_algorithm;
    std::string content_hash;
    std::optional<std::string> previous_event_hash;  // written as null when none

    friend bool operator==(const MemoryContinuityIntegrity&, const MemoryContinuityIntegrity&) = default;
};
const dispatcher::RecordTable& record_table(const MemoryContinuityIntegrity*);

struct MemoryContinuitySignature {
    std::string algorithm;
    std::string key_id;
    std::string value;  // 86 characters of unpadded base64url

    friend bool operator==(const MemoryContinuitySignature&, const MemoryContinuitySignature&) = default;
};
const dispatcher::RecordTable& record_table(const MemoryContinuitySignature*);

struct UnsignedMemoryContinuityEnvelope {
    std::string event_id;
    std::string stream_id;
    std::int64_t stream_sequence = 0;
    types::HybridLogicalClock hlc;
    std::string occurred_at;
    std::string entity_id;
    std::int64_t revision = 0;
    bool tombstone = false;
    MemoryContinuityOrigin origin;
    std::string correlation_id;
    std::string causation_id;
    MemoryContinuityPayload payload;

    friend bool operator==(const UnsignedMemoryContinuityEnvelope&, const UnsignedMemoryContinuityEnvelope&) = default;
};
const dispatcher::RecordTable& record_table(const UnsignedMemoryContinuityEnvelope*);

struct SignedMemoryContinuityEnvelope {
    UnsignedMemoryContinuityEnvelope envelope;
    MemoryContinuityIntegrity integrity;
    MemoryContinuitySignature signature;

    friend bool operator==(const SignedMemoryContinuityEnvelope&, const SignedMemoryContinuityEnvelope&) = default;
};

// The fourteen members in envelope order as a JSON value for the bridge
// (objects in byte order, as every json::Value).
[[nodiscard]] json::Value to_value(const SignedMemoryContinuityEnvelope& signed_envelope);
// The command's body: compact text, fourteen members in envelope order.
[[nodiscard]] Result<std::string> to_text(const SignedMemoryContinuityEnvelope& signed_envelope);

// Prepared for signing: never serialized.
struct MemoryContinuitySigningRequest {
    UnsignedMemoryContinuityEnvelope envelope;
    MemoryContinuityIntegrity integrity;
    std::string signing_bytes;

    // Signs the prepared bytes with a 32-byte Ed25519 seed (pure Ed25519, no
    // prehash). The key id must be a v1 identifier (label "signature.keyId").
    [[nodiscard]] Result<SignedMemoryContinuityEnvelope> sign_with_ed25519(std::string_view key_id,
                                                                          crypto::ByteView private_key) &&;
};

// The context's accountRef and streamId against the active account and the
// event's source device, before anything else of the context is looked at.
[[nodiscard]] Result<void> validate_signing_context_ownership(const MemoryContinuitySigningContext& context,
                                                              std::string_view active_account_ref,
                                                              std::string_view source_device_id);

// Validation of the event and the context in their fixed order, the unsigned
// envelope, its content hash and the signing bytes.
[[nodiscard]] Result<MemoryContinuitySigningRequest> prepare_signing_request(const MemoryContinuityEvent& event,
                                                                            MemoryContinuitySigningContext context);

// The canonical value that is signed: the unsigned envelope with "integrity".
[[nodiscard]] Result<json::Value> signing_value(const UnsignedMemoryContinuityEnvelope& envelope,
                                                const MemoryContinuityIntegrity& integrity);

// The content hash of an unsigned envelope: SHA-256 of its canonical JSON.
[[nodiscard]] Result<std::string> envelope_content_hash(const UnsignedMemoryContinuityEnvelope& envelope);

}  // namespace talix::memory::hooks
