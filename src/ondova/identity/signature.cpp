#include "ondova/identity/signature.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/canonical_json.h"
#include "crypto/base64.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/ed25519.h"
#include "crypto/openssl_handles.h"
#include "crypto/sha256.h"

namespace talix::ondova::identity {

namespace {

constexpr std::string_view KEY_ENCODING_INVALID = "invalid_pairing_proof: public key encoding is invalid";
constexpr std::string_view THUMBPRINT_MISMATCH = "invalid_pairing_proof: public key thumbprint mismatch";
constexpr std::string_view SIGNATURE_ENCODING_INVALID = "invalid_pairing_proof: signature encoding is invalid";
constexpr std::string_view KEY_LENGTH_INVALID = "invalid_pairing_proof: public key length is invalid";
constexpr std::string_view SIGNATURE_LENGTH_INVALID = "invalid_pairing_proof: signature length is invalid";
constexpr std::string_view KEY_INVALID = "invalid_pairing_proof: public key is invalid";
constexpr std::string_view PROOF_FAILED = "invalid_pairing_proof: proof-of-possession verification failed";
constexpr std::string_view UNSUPPORTED_ALGORITHM = "invalid_pairing_proof: unsupported public-key algorithm";

// The order of the Ed25519 base point, little-endian:
// 2^252 + 27742317777372353535851937790883648493.
constexpr std::array<std::uint8_t, 32> GROUP_ORDER = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Encodings (sign bit ignored) of the Ed25519 points of order 1, 2, 4 and 8
// and of their non-canonical aliases p and p + 1: a signature under such a
// key can be made without any private key, so it proves no possession.
constexpr std::array<std::array<std::uint8_t, 32>, 7> SMALL_ORDER_ED25519 = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Whether the scalar half S of a signature is below the group order; a
// signature with S + L in its place would otherwise be a second valid form.
bool scalar_is_canonical(crypto::ByteView signature) {
    const crypto::ByteView s = signature.subspan(32, 32);
    for (std::size_t i = 32; i-- > 0;) {
        if (s[i] != GROUP_ORDER[i]) return s[i] < GROUP_ORDER[i];
    }
    return false;
}

}  // namespace

Result<std::string> canonical_json_bytes(const json::Value& value) { return json::canonical_json(value); }

Result<crypto::Bytes> decode_ondova_base64url(std::string_view text) { return crypto::base64url_decode(text); }

namespace {

// The field prime p = 2^255 - 19 and the curve constant d = -121665 / 121666
// mod p, made once; BIGNUMs that are only read may be shared by threads.
struct CurveConstants {
    crypto::BigNum p{BN_new()};
    crypto::BigNum d{BN_new()};

    CurveConstants() {
        CHandle<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
        crypto::BigNum numerator(BN_new()), denominator(BN_new());
        const bool made = ctx && p && d && numerator && denominator && BN_set_bit(p.get(), 255) == 1 &&
                          BN_sub_word(p.get(), 19) == 1 && BN_set_word(denominator.get(), 121666) == 1 &&
                          BN_mod_inverse(d.get(), denominator.get(), p.get(), ctx.get()) != nullptr &&
                          BN_set_word(numerator.get(), 121665) == 1 &&
                          BN_sub(numerator.get(), p.get(), numerator.get()) == 1 &&
                          BN_mod_mul(d.get(), d.get(), numerator.get(), p.get(), ctx.get()) == 1;
        if (!made) {
            p.reset();
            d.reset();
        }
    }
};

}  // namespace

bool is_ed25519_curve_point(crypto::ByteView encoded) {
    if (encoded.size() != crypto::ED25519_KEY_SIZE) return false;
    crypto::OpensslErrorScope errors;
    static const CurveConstants CURVE;
    if (!CURVE.p || !CURVE.d) return false;
    std::array<std::uint8_t, 32> y_bytes{};
    for (std::size_t i = 0; i < y_bytes.size(); ++i) y_bytes[i] = encoded[i];
    const bool x_negative = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;

    using crypto::BigNum;
    CHandle<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    BigNum y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
    BigNum y2(BN_new()), u(BN_new()), v(BN_new()), one(BN_new());
    if (!ctx || !y || !y2 || !u || !v || !one || BN_set_word(one.get(), 1) != 1) return false;
    const BIGNUM* p = CURVE.p.get();
    if (BN_cmp(y.get(), p) >= 0) return false;
    // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (never zero, d being a
    // non-square). u / v is a square exactly when u v is, which the Jacobi
    // symbol tells without a division or a square root.
    if (BN_mod_sqr(y2.get(), y.get(), p, ctx.get()) != 1 ||
        BN_mod_sub(u.get(), y2.get(), one.get(), p, ctx.get()) != 1 ||
        BN_mod_mul(v.get(), CURVE.d.get(), y2.get(), p, ctx.get()) != 1 ||
        BN_mod_add(v.get(), v.get(), one.get(), p, ctx.get()) != 1) {
        return false;
    }
    // x = 0 has no negative form.
    if (BN_is_zero(u.get())) return !x_negative;
    if (BN_mod_mul(u.get(), u.get(), v.get(), p, ctx.get()) != 1) return false;
    return BN_kronecker(u.get(), p, ctx.get()) == 1;
}

bool is_small_order_ed25519_key(crypto::ByteView encoded) {
    if (encoded.size() != crypto::ED25519_KEY_SIZE) return false;
    std::array<std::uint8_t, 32> cleared{};
    std::copy(encoded.begin(), encoded.end(), cleared.begin());
    cleared[31] &= 0x7f;
    for (const auto& weak : SMALL_ORDER_ED25519)
        if (weak == cleared) return true;
    return false;
}

Result<json::Value> sign_ondova_value(const json::Value& value, const OndovaSigningKey& key,
                                      std::string_view key_id) {
    const std::string bytes = TRY(canonical_json_bytes(value));
    auto signature = crypto::ed25519_sign(key.seed.reveal(), crypto::as_bytes(bytes));
    if (!signature) return fail("signature operation failed");
    json::Value record = json::Value::object();
    record["algorithm"] = std::string(ED25519_ALGORITHM);
    record["keyId"] = std::string(key_id);
    record["value"] = crypto::base64url_encode(crypto::ByteView(*signature));
    return record;
}

PreparedOndovaPublicKey::PreparedOndovaPublicKey(const OndovaPublicKey& key) : m_algorithm(key.algorithm) {
    auto key_bytes = decode_ondova_base64url(key.value);
    if (!key_bytes) {
        m_key_error = KEY_ENCODING_INVALID;
        return;
    }
    if (crypto::sha256_hex(crypto::as_text(*key_bytes)) != key.thumbprint) {
        m_key_error = THUMBPRINT_MISMATCH;
        return;
    }
    m_key = std::move(*key_bytes);
    if (m_algorithm == ED25519_ALGORITHM && m_key.size() == crypto::ED25519_KEY_SIZE) {
        // The verifier underneath reports an off-curve key as a plain
        // mismatch, so the key is decoded here to tell the two apart.
        m_curve_point = is_ed25519_curve_point(m_key);
        // As libsodium: a key of small order is refused, since a signature
        // that verifies under it can be made without any private key.
        m_small_order = is_small_order_ed25519_key(m_key);
        m_ed25519.emplace(m_key);
    }
}

Result<void> PreparedOndovaPublicKey::check(const json::Value& value, std::string_view signature) const {
    if (!m_key_error.empty()) return fail(std::string(m_key_error));
    if (!decode_ondova_base64url(signature)) return fail(std::string(SIGNATURE_ENCODING_INVALID));
    const std::string message = TRY(canonical_json_bytes(value));
    return check_canonical(message, signature);
}

Result<void> PreparedOndovaPublicKey::check_canonical(std::string_view message, std::string_view signature) const {
    if (!m_key_error.empty()) return fail(std::string(m_key_error));
    auto signature_bytes = decode_ondova_base64url(signature);
    if (!signature_bytes) return fail(std::string(SIGNATURE_ENCODING_INVALID));
    if (m_algorithm == ES256_ALGORITHM) {
        // DER only: a 64-byte r||s signature is not a DER structure and fails here.
        if (!crypto::ecdsa_p256_verify(m_key, crypto::as_bytes(message), *signature_bytes)) {
            return fail(std::string(PROOF_FAILED));
        }
        return {};
    }
    if (m_algorithm != ED25519_ALGORITHM) return fail(std::string(UNSUPPORTED_ALGORITHM));
    if (m_key.size() != crypto::ED25519_KEY_SIZE) return fail(std::string(KEY_LENGTH_INVALID));
    if (signature_bytes->size() != crypto::ED25519_SIGNATURE_SIZE) return fail(std::string(SIGNATURE_LENGTH_INVALID));
    if (!m_curve_point || m_small_order) return fail(std::string(KEY_INVALID));
    if (!scalar_is_canonical(*signature_bytes)) return fail(std::string(PROOF_FAILED));
    if (!m_ed25519->verify(crypto::as_bytes(message), *signature_bytes)) return fail(std::string(PROOF_FAILED));
    return {};
}

Result<void> verify_ondova_signature(const OndovaPublicKey& key, const json::Value& value,
                                     std::string_view signature) {
    return PreparedOndovaPublicKey(key).check(value, signature);
}

}  // namespace talix::ondova::identity
