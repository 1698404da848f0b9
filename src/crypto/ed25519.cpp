#include "crypto/ed25519.h"

#include <openssl/crypto.h>

#include "crypto/openssl_handles.h"

namespace talix::crypto {

namespace {

Result<EvpPkey> private_key_from_raw(ByteView private_key) {
    if (private_key.size() != ED25519_KEY_SIZE) return fail("Ed25519 private key must be 32 bytes");
    EvpPkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, private_key.data(),
                                                private_key.size()));
    if (!key) return fail("Ed25519 private key could not be loaded");
    return key;
}

Result<Ed25519PublicKey> raw_public_key(EVP_PKEY* key) {
    Ed25519PublicKey out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
        return fail("Ed25519 public key could not be read");
    }
    return out;
}

}  // namespace

Result<Ed25519KeyPair> ed25519_generate() {
    OpensslErrorScope errors;
    EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return fail("Ed25519 key generation failed");
    Ed25519KeyPair pair;
    pair.private_key.resize(ED25519_KEY_SIZE);
    std::size_t len = pair.private_key.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &len) != 1 ||
        len != ED25519_KEY_SIZE) {
        OPENSSL_cleanse(pair.private_key.data(), pair.private_key.size());
        return fail("Ed25519 private key could not be read");
    }
    pair.public_key = TRY(raw_public_key(key.get()));
    return pair;
}

Result<Ed25519PublicKey> ed25519_public_key(ByteView private_key) {
    OpensslErrorScope errors;
    EvpPkey key = TRY(private_key_from_raw(private_key));
    return raw_public_key(key.get());
}

Result<Ed25519Signature> ed25519_sign(ByteView private_key, ByteView message) {
    OpensslErrorScope errors;
    EvpPkey key = TRY(private_key_from_raw(private_key));
    EvpMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return fail("Ed25519 signing failed");
    Ed25519Signature signature{};
    std::size_t len = signature.size();
    // Ed25519 is one-shot: no digest is named, the message is hashed inside.
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
            1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
        len != signature.size()) {
        return fail("Ed25519 signing failed");
    }
    return signature;
}

namespace {

// The verification proper, under a loaded key; the sentences of ed25519_verify.
Result<void> verify_under(EVP_PKEY* key, ByteView message, ByteView signature) {
    EvpMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1) {
        return fail("Ed25519 verification failed");
    }
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                         message.size()) != 1) {
        return fail("Ed25519 signature does not match");
    }
    return {};
}

}  // namespace

Ed25519Verifier::Ed25519Verifier(ByteView public_key) : m_key_size(public_key.size()) {
    if (public_key.size() != ED25519_KEY_SIZE) return;
    OpensslErrorScope errors;
    m_key.reset(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(),
                                               public_key.size()),
                EVP_PKEY_free);
}

Result<void> Ed25519Verifier::verify(ByteView message, ByteView signature) const {
    OpensslErrorScope errors;
    if (m_key_size != ED25519_KEY_SIZE) return fail("Ed25519 public key must be 32 bytes");
    if (signature.size() != ED25519_SIGNATURE_SIZE) {
        return fail("Ed25519 signature must be 64 bytes");
    }
    if (!m_key) return fail("Ed25519 public key is not valid");
    return verify_under(m_key.get(), message, signature);
}

Result<void> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    return Ed25519Verifier(public_key).verify(message, signature);
}

}  // namespace talix::crypto
