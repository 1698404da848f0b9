// A trusted-device verifier over one real device key (Ed25519 or ES256 with
// DER signatures), checking what the production verifier checks of an
// event's signature: the algorithm and key id of the trusted key, signed
// bytes that parse as JSON, and the signature itself. Its session answer is
// set by the test.
#pragma once

#include <string>

#include "base/json.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/ed25519.h"
#include "ondova/ledger/validation.h"

namespace talix::ondova::ledger::testing {

class TrustedKeyVerifier final : public ContinuityTrustedDeviceVerifier {
public:
    TrustedKeyVerifier(std::string algorithm, std::string key_id, ::talix::crypto::Bytes public_key)
        : m_algorithm(std::move(algorithm)), m_key_id(std::move(key_id)), m_public_key(std::move(public_key)) {}

    Result<void> session_answer;
    int event_checks = 0;

    Result<void> authorize_session(const ContinuityAuthContext&) override { return session_answer; }
    Result<void> verify_request_signature(const ContinuityAuthContext&, std::string_view) override { return {}; }
    Result<void> verify_event_signature(const ContinuityAuthContext& context, const ContinuityEventEnvelope& envelope,
                                        std::string_view signed_bytes) override {
        ++event_checks;
        if (envelope.signature.algorithm != m_algorithm) {
            return fail("invalid_event_signature: event algorithm does not match the trusted session");
        }
        if (envelope.signature.key_id != context.device_binding_key_id || envelope.signature.key_id != m_key_id) {
            return fail("invalid_event_signature: event key does not match the trusted session");
        }
        if (!json::parse_strict(signed_bytes)) {
            return fail("invalid_event_signature: signed event material is not valid JSON");
        }
        const auto signature = ::talix::crypto::base64url_decode(envelope.signature.value);
        const auto verified = !signature ? Result<void>(fail(signature.error()))
                              : m_algorithm == "Ed25519"
                                  ? ::talix::crypto::ed25519_verify(m_public_key, ::talix::crypto::as_bytes(signed_bytes), *signature)
                                  : ::talix::crypto::ecdsa_p256_verify(m_public_key, ::talix::crypto::as_bytes(signed_bytes), *signature);
        if (!verified) return fail("invalid_event_signature: trusted-device event verification failed");
        return {};
    }

private:
    std::string m_algorithm;
    std::string m_key_id;
    ::talix::crypto::Bytes m_public_key;
};

}  // namespace talix::ondova::ledger::testing
