// Ed25519 (RFC 8032, pure) key generation, signing and verification with raw
// 32-byte keys and 64-byte signatures. Pure functions; any thread. Private keys
// are the 32-byte seed; callers that keep one should hold it in a zeroing buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "crypto/bytes.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace talix::crypto {

inline constexpr std::size_t ED25519_KEY_SIZE = 32;
inline constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

using Ed25519PublicKey = std::array<std::uint8_t, ED25519_KEY_SIZE>;
using Ed25519Signature = std::array<std::uint8_t, ED25519_SIGNATURE_SIZE>;

struct Ed25519KeyPair {
    Bytes private_key;  // 32-byte seed
    Ed25519PublicKey public_key{};
};

// A new key pair from the secure random source.
[[nodiscard]] Result<Ed25519KeyPair> ed25519_generate();

// The public key belonging to a 32-byte private key.
[[nodiscard]] Result<Ed25519PublicKey> ed25519_public_key(ByteView private_key);

// Signs message with a 32-byte private key.
[[nodiscard]] Result<Ed25519Signature> ed25519_sign(ByteView private_key, ByteView message);

// Succeeds only when signature is a valid signature of message under the
// 32-byte public key. A key or signature of the wrong size, a key that is not
// a curve point, or a mismatch each give an error sentence.
[[nodiscard]] Result<void> ed25519_verify(ByteView public_key, ByteView message,
                                          ByteView signature);

// A public key loaded once for many verifications (the events of one push):
// verify() answers exactly as ed25519_verify does for the same key, message
// and signature, without loading the key again each time. Copies share the
// loaded key, which is only read; each copy one thread at a time.
class Ed25519Verifier {
public:
    explicit Ed25519Verifier(ByteView public_key);

    [[nodiscard]] Result<void> verify(ByteView message, ByteView signature) const;

private:
    std::size_t m_key_size = 0;
    std::shared_ptr<evp_pkey_st> m_key;  // null when the key did not load
};

}  // namespace talix::crypto
