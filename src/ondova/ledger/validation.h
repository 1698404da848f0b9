// The gate in front of the continuity ledger store: whether a sync message,
// its authenticated request context and every pushed envelope are acceptable,
// and whether an envelope continues its stream's hash chain. Every operation
// returns success or exactly one sentence, the first failing check in a fixed
// order; sentences of the verifier and of the called screens pass through
// unchanged. Nothing here writes. Pure apart from the chain rule, which reads
// the ledger on the caller's connection inside the caller's immediate
// transaction (so it sees envelopes inserted earlier in the same push). Any
// thread; the verifier is borrowed for the call.
//
// `origin.product` proves nothing: the phone may send "talix". Later
// consumers decide authorship by device id, never by product.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/records.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::ledger {

inline constexpr std::size_t MAX_PUSH_EVENTS = 1000;
inline constexpr std::size_t MAX_IDEMPOTENCY_KEY_BYTES = 256;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 131072;
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 262144;

// The authenticated request context the route layer builds after verifying
// the signed request headers.
struct ContinuityAuthContext {
    std::string trusted_device_id;
    std::string session_id;
    std::string device_binding_key_id;
    std::string device_proof;
};

// How validation reaches the trusted-device records. The production verifier
// comes with the continuity listener; tests use a verifier over real keys.
class ContinuityTrustedDeviceVerifier {
public:
    virtual ~ContinuityTrustedDeviceVerifier() = default;
    // The session and device are the ones the request was authenticated for,
    // not revoked or expired, bound to the key, with the continuity scope.
    [[nodiscard]] virtual Result<void> authorize_session(const ContinuityAuthContext& context) = 0;
    // The request-level signature over the canonical JSON of the message.
    [[nodiscard]] virtual Result<void> verify_request_signature(const ContinuityAuthContext& context,
                                                                std::string_view signed_bytes) = 0;
    // The envelope's signature over its signed bytes, by the trusted device key.
    [[nodiscard]] virtual Result<void> verify_event_signature(const ContinuityAuthContext& context,
                                                              const ContinuityEventEnvelope& envelope,
                                                              std::string_view signed_bytes) = 0;
    // The same for bytes known to be canonical JSON already (the text
    // canonical_signed_envelope wrote, as the validation hands on): a
    // verifier that would read its bytes and write them canonically again
    // may check these as they are. The answer is verify_event_signature's.
    [[nodiscard]] virtual Result<void> verify_canonical_event_signature(const ContinuityAuthContext& context,
                                                                        const ContinuityEventEnvelope& envelope,
                                                                        std::string_view canonical_bytes) {
        return verify_event_signature(context, envelope, canonical_bytes);
    }
};

// protocolId and version, then the message type ("Expected continuity {type} message").
[[nodiscard]] Result<void> validate_continuity_message(std::string_view protocol_id, std::int64_t version,
                                                       std::string_view message_type, std::string_view expected_type);
[[nodiscard]] Result<void> validate_continuity_auth(const ContinuityAuthContext& context);

// The direct texts (compact, declaration order) of an event's payload and of
// the event, as the size checks write them and the ledger row seals them.
struct ContinuityEventTexts {
    std::string payload;
    std::string envelope;
};

// The ten push checks in order; each envelope through validate_continuity_event.
// With `texts`, the direct texts of the push's events, one for each in order,
// are left there for the rows.
[[nodiscard]] Result<void> validate_continuity_push(const accounts::authority::ActiveAccountAuthority& authority,
                                                    const ContinuityPush& push, const ContinuityAuthContext& context,
                                                    ContinuityTrustedDeviceVerifier& verifier,
                                                    std::string_view idempotency_key,
                                                    std::vector<ContinuityEventTexts>* texts = nullptr);
// The sixteen envelope checks in order; with `texts`, the event's direct
// texts are left there.
[[nodiscard]] Result<void> validate_continuity_event(const ContinuityEventEnvelope& envelope, const ContinuityPush& push,
                                                     const ContinuityAuthContext& context,
                                                     ContinuityTrustedDeviceVerifier& verifier,
                                                     ContinuityEventTexts* texts = nullptr);

// The largest stored `stream_sequence` of the active account's stream, 0
// when none; the authority's refusal when nobody is signed in.
[[nodiscard]] Result<std::int64_t> highest_stream_sequence(storage::Connection& database, std::string_view stream_id);

// The chain rule: `previousEventHash` must be the content hash stored at
// `streamSequence` - 1 of the same account and stream (none for sequence 1);
// an envelope of a stream of which nothing is stored is accepted.
[[nodiscard]] Result<void> validate_previous_event_hash(storage::Connection& database,
                                                        const ContinuityEventEnvelope& envelope);

// The same two for `account_ref`, the active account as the caller read it
// inside the immediate transaction it holds (nothing else can change it
// there): a push reads it once per event instead of at every step.
[[nodiscard]] Result<std::int64_t> highest_stream_sequence_for_account(storage::Connection& database,
                                                                       std::string_view account_ref,
                                                                       std::string_view stream_id);
[[nodiscard]] Result<void> validate_previous_event_hash_for_account(storage::Connection& database,
                                                                    std::string_view account_ref,
                                                                    const ContinuityEventEnvelope& envelope);

// {"rejected": true, "rejectedEnvelope": <the envelope's value form>}.
[[nodiscard]] json::Value rejected_envelope_detail(const ContinuityEventEnvelope& envelope);

}  // namespace talix::ondova::ledger
