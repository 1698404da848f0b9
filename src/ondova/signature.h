// Verification of a signature that a paired device made over the canonical
// JSON bytes of a value, under the device's public key record (Ed25519, or
// ECDSA P-256 with SHA-256 and a DER signature for "ES256"). Pure; any thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/public_key.h"

namespace talix::ondova::identity {

// Nothing when `signature` (unpadded base64url) verifies over the canonical
// JSON bytes of `value` under `key`; otherwise an "invalid_pairing_proof: ..."
// sentence (or the canonical writer's sentence). The key's id is not looked
// at: a caller that picks a key by id checks the id itself.
[[nodiscard]] Result<void> verify_ondova_signature(const OndovaPublicKey& key, const json::Value& value,
                                                   std::string_view signature);

}  // namespace talix::ondova::identity
