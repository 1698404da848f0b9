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

// A context keyed with `key` and ready for its first text.
EvpMacCtx keyed_context(ByteView key) {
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
    return ctx;
}

HmacSha256 finish(EVP_MAC_CTX* ctx, ByteView data) {
    if (!data.empty() && EVP_MAC_update(ctx, data.data(), data.size()) != 1) openssl_fatal("HMAC update failed");
    HmacSha256 out{};
    std::size_t len = 0;
    if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
        openssl_fatal("HMAC final failed");
    }
    return out;
}

}  // namespace

HmacSha256 hmac_sha256(ByteView key, ByteView data) {
    EvpMacCtx ctx = keyed_context(key);
    return finish(ctx.get(), data);
}

HmacSha256Keyed::HmacSha256Keyed(ByteView key) : m_ctx(keyed_context(key).release()) {}

// Freeing the context clears the key's pads it holds.
HmacSha256Keyed::~HmacSha256Keyed() { EVP_MAC_CTX_free(m_ctx); }

HmacSha256 HmacSha256Keyed::digest(ByteView data) {
    // The first digest goes from the state the key set up; each one after
    // starts again from the same key (a null key keeps the one given).
    if (m_used && EVP_MAC_init(m_ctx, nullptr, 0, nullptr) != 1) openssl_fatal("HMAC init failed");
    m_used = true;
    return finish(m_ctx, data);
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
