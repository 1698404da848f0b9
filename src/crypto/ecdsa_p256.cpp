#include "crypto/ecdsa_p256.h"

#include <algorithm>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "crypto/openssl_handles.h"

namespace talix::crypto {

namespace {

// The longest canonical DER ECDSA-P256 signature: SEQUENCE header (2) plus two
// INTEGERs of 2 + 33 bytes each.
constexpr std::size_t MAX_DER_SIGNATURE_SIZE = 72;

Result<EvpPkey> public_key_from_point(ByteView point) {
    if (point.size() != P256_UNCOMPRESSED_POINT_SIZE || point[0] != 0x04) {
        return fail("ECDSA P-256 public key must be a 65-byte uncompressed point");
    }
    char group[] = "prime256v1";
    // OpenSSL takes the octets through a non-const pointer but only reads them.
    std::uint8_t octets[P256_UNCOMPRESSED_POINT_SIZE];
    std::copy(point.begin(), point.end(), octets);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, octets, sizeof octets),
        OSSL_PARAM_construct_end(),
    };
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return fail("ECDSA P-256 public key is not a point on the curve");
    }
    EvpPkey key(raw);
    // Loading decodes the point; the explicit check also rejects the point at
    // infinity and points outside the prime-order group.
    EvpPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        return fail("ECDSA P-256 public key is not a point on the curve");
    }
    return key;
}

// Accepts only canonical DER: decoding then re-encoding must give the input
// byte for byte, which rules out long-form lengths, padded or negative
// integers and trailing bytes.
Result<void> check_canonical_der(ByteView der) {
    if (der.empty() || der.size() > MAX_DER_SIGNATURE_SIZE) {
        return fail("ECDSA signature is not valid DER");
    }
    const unsigned char* p = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig || p != der.data() + der.size()) return fail("ECDSA signature is not valid DER");
    unsigned char* reencoded = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &reencoded);
    const bool same = len > 0 && static_cast<std::size_t>(len) == der.size() &&
                      std::memcmp(reencoded, der.data(), der.size()) == 0;
    OPENSSL_free(reencoded);
    if (!same) return fail("ECDSA signature is not valid DER");
    return {};
}

}  // namespace

Result<void> ecdsa_p256_verify(ByteView public_key, ByteView message, ByteView der_signature) {
    OpensslErrorScope errors;
    EvpPkey key = TRY(public_key_from_point(public_key));
    TRY(check_canonical_der(der_signature));

    EvpMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                                nullptr) != 1) {
        return fail("ECDSA P-256 verification failed");
    }
    // 1 is a match; 0 a mismatch; a negative value a signature OpenSSL could
    // not use (r or s zero or not below the group order). All but 1 refuse.
    if (EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), message.data(),
                         message.size()) != 1) {
        return fail("ECDSA P-256 signature does not match");
    }
    return {};
}

}  // namespace talix::crypto
