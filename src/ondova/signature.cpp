#include "ondova/signature.h"

#include "base/canonical_json.h"
#include "crypto/base64.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"

namespace talix::ondova::identity {

namespace {

constexpr std::string_view ES256_ALGORITHM = "ES256";

// Unpadded base64url only: padding or the standard alphabet is refused.
bool is_base64url_text(std::string_view text) {
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<talix::crypto::Bytes> decode(std::string_view text) {
    if (!is_base64url_text(text)) return fail("not base64url");
    return talix::crypto::base64url_decode(text);
}

}  // namespace

Result<void> verify_ondova_signature(const OndovaPublicKey& key, const json::Value& value,
                                     std::string_view signature) {
    auto key_bytes = decode(key.value);
    if (!key_bytes) return fail("invalid_pairing_proof: public key encoding is invalid");
    const auto digest = talix::crypto::sha256(talix::crypto::ByteView(key_bytes->data(), key_bytes->size()));
    if (talix::crypto::hex_lower(talix::crypto::ByteView(digest.data(), digest.size())) != key.thumbprint)
        return fail("invalid_pairing_proof: public key thumbprint mismatch");
    auto signature_bytes = decode(signature);
    if (!signature_bytes) return fail("invalid_pairing_proof: signature encoding is invalid");
    const std::string message = TRY(json::canonical_json(value));
    const auto message_bytes = talix::crypto::as_bytes(message);

    if (key.algorithm == ES256_ALGORITHM) {
        if (!talix::crypto::ecdsa_p256_verify(*key_bytes, message_bytes, *signature_bytes))
            return fail("invalid_pairing_proof: proof-of-possession verification failed");
        return {};
    }
    if (key.algorithm == ED25519_ALGORITHM) {
        if (key_bytes->size() != talix::crypto::ED25519_KEY_SIZE)
            return fail("invalid_pairing_proof: public key length is invalid");
        if (signature_bytes->size() != talix::crypto::ED25519_SIGNATURE_SIZE)
            return fail("invalid_pairing_proof: signature length is invalid");
        if (!talix::crypto::ed25519_verify(*key_bytes, message_bytes, *signature_bytes))
            return fail("invalid_pairing_proof: proof-of-possession verification failed");
        return {};
    }
    return fail("invalid_pairing_proof: unsupported public-key algorithm");
}

}  // namespace talix::ondova::identity
