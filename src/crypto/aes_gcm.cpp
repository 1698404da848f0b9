#include "crypto/aes_gcm.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "crypto/openssl_handles.h"

namespace talix::crypto {

namespace {

// Fetched once for the life of the process and never freed (see sha256.cpp).
const EVP_CIPHER* aes256_gcm_cipher() {
    static const EVP_CIPHER* const cipher = [] {
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (fetched == nullptr) openssl_fatal("AES-256-GCM is not available");
        return fetched;
    }();
    return cipher;
}

// EVP update calls take int lengths: feed long inputs in chunks.
constexpr std::size_t CHUNK = 1u << 30;

Result<void> check_sizes(ByteView key, ByteView nonce) {
    if (key.size() != AES256_KEY_SIZE) return fail("AES-256-GCM key must be 32 bytes");
    if (nonce.size() != AES_GCM_NONCE_SIZE) return fail("AES-256-GCM nonce must be 12 bytes");
    return {};
}

// Runs the encrypt or decrypt update over associated data (out == nullptr) or
// data, writing output bytes at out.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView in, std::uint8_t* out) {
    std::size_t done = 0;
    while (done < in.size()) {
        const std::size_t n = std::min(CHUNK, in.size() - done);
        int written = 0;
        const int ok =
            encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &written,
                                        in.data() + done, static_cast<int>(n))
                    : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &written,
                                        in.data() + done, static_cast<int>(n));
        if (ok != 1 || static_cast<std::size_t>(written) != n) return false;
        done += n;
    }
    return true;
}

EvpCipherCtx new_context(bool encrypt, ByteView key, ByteView nonce) {
    EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return ctx;
    // The default GCM IV length is 12 bytes, which is the only one allowed here.
    const int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), aes256_gcm_cipher(), key.data(),
                                                 nonce.data(), nullptr)
                           : EVP_DecryptInit_ex2(ctx.get(), aes256_gcm_cipher(), key.data(),
                                                 nonce.data(), nullptr);
    if (ok != 1) ctx.reset();
    return ctx;
}

// Checks and decrypts ciphertext || tag (at least a tag long) in a context
// set up with its key and nonce.
Result<Bytes> open_in(EVP_CIPHER_CTX* ctx, ByteView sealed, ByteView associated_data) {
    const std::size_t text_size = sealed.size() - AES_GCM_TAG_SIZE;
    const ByteView ciphertext = sealed.first(text_size);
    const ByteView tag = sealed.subspan(text_size);

    Bytes out(text_size);
    // OpenSSL takes the expected tag through a non-const pointer but only reads it.
    std::uint8_t expected_tag[AES_GCM_TAG_SIZE];
    std::copy(tag.begin(), tag.end(), expected_tag);
    int final_len = 0;
    const bool ok =
        update(ctx, false, associated_data, nullptr) &&
        update(ctx, false, ciphertext, out.data()) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(AES_GCM_TAG_SIZE),
                            expected_tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, out.data() + text_size, &final_len) == 1 && final_len == 0;
    if (!ok) {
        // Unauthenticated plaintext never leaves this function.
        if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
        return fail("AES-256-GCM authentication failed");
    }
    return out;
}

}  // namespace

Result<Bytes> aes256_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                              ByteView associated_data) {
    OpensslErrorScope errors;
    TRY(check_sizes(key, nonce));
    EvpCipherCtx ctx = new_context(true, key, nonce);
    if (!ctx) return fail("AES-256-GCM encryption failed");

    Bytes out(plaintext.size() + AES_GCM_TAG_SIZE);
    int final_len = 0;
    if (!update(ctx.get(), true, associated_data, nullptr) ||
        !update(ctx.get(), true, plaintext, out.data()) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 ||
        final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_GCM_TAG_SIZE),
                            out.data() + plaintext.size()) != 1) {
        return fail("AES-256-GCM encryption failed");
    }
    return out;
}

Result<Bytes> aes256_gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                              ByteView associated_data) {
    OpensslErrorScope errors;
    TRY(check_sizes(key, nonce));
    if (sealed.size() < AES_GCM_TAG_SIZE) {
        return fail("AES-256-GCM sealed data is shorter than its authentication tag");
    }
    EvpCipherCtx ctx = new_context(false, key, nonce);
    if (!ctx) return fail("AES-256-GCM decryption failed");
    return open_in(ctx.get(), sealed, associated_data);
}

struct Aes256GcmOpener::Context {
    EvpCipherCtx ctx;
};

Aes256GcmOpener::Aes256GcmOpener(std::unique_ptr<Context> context) : m_context(std::move(context)) {}
Aes256GcmOpener::Aes256GcmOpener(Aes256GcmOpener&&) noexcept = default;
Aes256GcmOpener& Aes256GcmOpener::operator=(Aes256GcmOpener&&) noexcept = default;
Aes256GcmOpener::~Aes256GcmOpener() = default;

Result<Aes256GcmOpener> Aes256GcmOpener::create(ByteView key) {
    OpensslErrorScope errors;
    if (key.size() != AES256_KEY_SIZE) return fail("AES-256-GCM key must be 32 bytes");
    EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
    // The key alone: each open sets its own nonce.
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes256_gcm_cipher(), key.data(), nullptr, nullptr) != 1)
        return fail("AES-256-GCM decryption failed");
    return Aes256GcmOpener(std::make_unique<Context>(Context{std::move(ctx)}));
}

Result<Bytes> Aes256GcmOpener::open(ByteView nonce, ByteView sealed, ByteView associated_data) {
    OpensslErrorScope errors;
    if (nonce.size() != AES_GCM_NONCE_SIZE) return fail("AES-256-GCM nonce must be 12 bytes");
    if (sealed.size() < AES_GCM_TAG_SIZE) {
        return fail("AES-256-GCM sealed data is shorter than its authentication tag");
    }
    // A new nonce on the kept key starts the next message afresh, whatever
    // the last one left (a failed check included).
    if (!m_context || EVP_DecryptInit_ex2(m_context->ctx.get(), nullptr, nullptr, nonce.data(), nullptr) != 1)
        return fail("AES-256-GCM decryption failed");
    return open_in(m_context->ctx.get(), sealed, associated_data);
}

}  // namespace talix::crypto
