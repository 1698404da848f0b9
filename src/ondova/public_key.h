// OndovaPublicKey: the public key record the desktop and the phone exchange
// (algorithm, key id, unpadded base64url key bytes, SHA-256 thumbprint), and
// its construction for an Ed25519 key. Plain values and pure functions; any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "crypto/ed25519.h"

namespace talix::ondova::identity {

inline constexpr std::string_view ED25519_ALGORITHM = "Ed25519";

struct OndovaPublicKey {
    std::string algorithm;   // "Ed25519" or "ES256", compared exactly
    std::string key_id;      // JSON member "keyId"
    std::string value;       // unpadded base64url of the raw key bytes
    std::string thumbprint;  // SHA-256 of the raw key bytes, 64 lower-case hex digits

    friend bool operator==(const OndovaPublicKey&, const OndovaPublicKey&) = default;
};

// The record of a 32-byte Ed25519 public key under `key_id`.
[[nodiscard]] OndovaPublicKey ondova_public_key(std::string key_id, const talix::crypto::Ed25519PublicKey& public_key);

}  // namespace talix::ondova::identity
