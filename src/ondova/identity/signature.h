// Canonical bytes of a JSON value and the installation's signatures over
// them: signing with the installation's Ed25519 key, and checking a peer's
// Ed25519 or ES256 (DER) signature under its public key record. Pure
// functions with no state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "ondova/identity.h"
#include "ondova/public_key.h"

namespace talix::ondova::identity {

inline constexpr std::string_view ES256_ALGORITHM = "ES256";

// The canonical bytes of a value: the bytes of json::canonical_json, the one
// writer of that form in the system.
[[nodiscard]] Result<std::string> canonical_json_bytes(const json::Value& value);

// The signature record {"algorithm": "Ed25519", "keyId": key_id, "value":
// unpadded base64url of the 64 signature bytes} over the canonical bytes of
// `value`. The key is borrowed for the call.
[[nodiscard]] Result<json::Value> sign_ondova_value(const json::Value& value, const OndovaSigningKey& key,
                                                    std::string_view key_id);

// Succeeds when `signature` (unpadded base64url) is a signature of the
// canonical bytes of `value` under `key`. The key id is not examined. Every
// failure is one "invalid_pairing_proof: ..." sentence, checked in a fixed
// order: key encoding, thumbprint, signature encoding, then the algorithm's
// own checks.
[[nodiscard]] Result<void> verify_ondova_signature(const OndovaPublicKey& key, const json::Value& value,
                                                   std::string_view signature);

// A public key record checked once for many signatures (the events of one
// push): what verify_ondova_signature checks of the key alone (encoding,
// thumbprint, length, curve point, small order) is worked out here, and each
// check() then gives exactly what verify_ondova_signature gives for that key,
// value and signature, in the same order and with the same sentences. A plain
// value; one thread at a time.
class PreparedOndovaPublicKey {
public:
    explicit PreparedOndovaPublicKey(const OndovaPublicKey& key);

    [[nodiscard]] Result<void> check(const json::Value& value, std::string_view signature) const;
    // The same checks over bytes that are canonical already (a value's
    // canonical_json_bytes, made by the caller for other uses too).
    [[nodiscard]] Result<void> check_canonical(std::string_view message, std::string_view signature) const;

private:
    std::string m_algorithm;
    std::string_view m_key_error;  // encoding or thumbprint, reported before anything else
    talix::crypto::Bytes m_key;
    std::optional<talix::crypto::Ed25519Verifier> m_ed25519;  // an Ed25519 key of 32 bytes, loaded once
    bool m_curve_point = false;
    bool m_small_order = false;
};

// Unpadded base64url as the phone link reads it: "=", "+", "/", white space
// and non-zero spare bits are refused.
[[nodiscard]] Result<talix::crypto::Bytes> decode_ondova_base64url(std::string_view text);

// Whether 32 bytes are the encoding of a point of the Ed25519 curve (RFC 8032
// section 5.1.3: y below the field prime, x recoverable, no negative zero).
// Small-order points are points.
[[nodiscard]] bool is_ed25519_curve_point(talix::crypto::ByteView encoded);

// Whether 32 bytes encode (sign bit ignored) one of the eight points of
// order 1, 2, 4 or 8, or their non-canonical aliases y = p and y = p + 1:
// keys refused at pairing and at every signature check, as libsodium does.
[[nodiscard]] bool is_small_order_ed25519_key(talix::crypto::ByteView encoded);

}  // namespace talix::ondova::identity
