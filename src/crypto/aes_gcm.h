// AES-256-GCM authenticated encryption with a 12-byte nonce, associated data
// and a 16-byte tag. Sealed output is the ciphertext followed by the tag.
// Pure functions over caller-owned bytes; any thread. The caller owns nonce
// uniqueness per key (random_bytes(AES_GCM_NONCE_SIZE) is the usual source).
#pragma once

#include <cstddef>
#include <memory>

#include "base/result.h"
#include "crypto/bytes.h"

namespace talix::crypto {

inline constexpr std::size_t AES256_KEY_SIZE = 32;
inline constexpr std::size_t AES_GCM_NONCE_SIZE = 12;
inline constexpr std::size_t AES_GCM_TAG_SIZE = 16;

// Encrypts plaintext under key and nonce, authenticating associated_data too.
// Gives ciphertext || tag (plaintext size + 16 bytes). Fails on a key that is
// not 32 bytes or a nonce that is not 12 bytes.
[[nodiscard]] Result<Bytes> aes256_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                            ByteView associated_data);

// Checks and decrypts ciphertext || tag. Any change to the ciphertext, tag,
// nonce or associated data, or the wrong key, gives an error and no plaintext.
[[nodiscard]] Result<Bytes> aes256_gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                                            ByteView associated_data);

// One key's decryption set up once (its key schedule), then values sealed
// under that key opened one after another, each checked and answered as
// aes256_gcm_open answers it: a list of thousands of values under one key
// pays the set-up once. The key's schedule is wiped when the opener goes.
// One thread at a time.
class Aes256GcmOpener {
public:
    // Fails on a key that is not 32 bytes.
    [[nodiscard]] static Result<Aes256GcmOpener> create(ByteView key);

    Aes256GcmOpener(Aes256GcmOpener&&) noexcept;
    Aes256GcmOpener& operator=(Aes256GcmOpener&&) noexcept;
    ~Aes256GcmOpener();

    [[nodiscard]] Result<Bytes> open(ByteView nonce, ByteView sealed, ByteView associated_data);

private:
    struct Context;
    explicit Aes256GcmOpener(std::unique_ptr<Context> context);
    std::unique_ptr<Context> m_context;
};

}  // namespace talix::crypto
