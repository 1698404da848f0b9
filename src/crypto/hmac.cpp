#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "crypto/openssl_handles.h"

namespace talix::crypto {

namespace {

// Fetched once for the life of the process and never freed (see sha256.cpp).
EVP_MAC* hmac_mac() {
    static EVP_MAC* const mac = [] {
        EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (fetched == nullptr) openssl_fatal("HMAC is not available");
        return fetched;
    }();
    return mac;
}

}  // namespace

HmacSha256 hmac_sha256(ByteView key, ByteView data) {
    EvpMacCtx ctx(EVP_MAC_CTX_new(hmac_mac()));
    if (!ctx) openssl_fatal("HMAC context allocation failed");

    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is passed through a non-null pointer so that it is always
    // taken as a zero-length key, never as "no key given".
    static const unsigned char EMPTY_KEY = 0;
    const unsigned char* key_ptr = key.empty() ? &EMPTY_KEY : key.data();
    if (EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1) openssl_fatal("HMAC init failed");
    if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) {
        openssl_fatal("HMAC update failed");
    }
    HmacSha256 out{};
    std::size_t len = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
        openssl_fatal("HMAC final failed");
    }
    return out;
}

HmacSha256 hmac_sha256(std::string_view key, std::string_view data) {
    return hmac_sha256(as_bytes(key), as_bytes(data));
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

}  // namespace talix::crypto
