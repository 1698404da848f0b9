// ECDSA over P-256 with SHA-256: verification of DER signatures against a raw
// uncompressed public point. Pure function; any thread.
#pragma once

#include <cstddef>

#include "base/result.h"
#include "crypto/bytes.h"

namespace talix::crypto {

// 0x04 || X (32 bytes) || Y (32 bytes).
inline constexpr std::size_t P256_UNCOMPRESSED_POINT_SIZE = 65;

// Succeeds only when der_signature is a valid ECDSA signature of SHA-256(message)
// under public_key. Refused with an error sentence: a key that is not a 65-byte
// uncompressed point on the curve; a signature that is not exactly one
// DER SEQUENCE of two INTEGERs in canonical (minimal, non-negative) form with
// nothing after it; r or s out of range; and a signature that does not match.
[[nodiscard]] Result<void> ecdsa_p256_verify(ByteView public_key, ByteView message,
                                             ByteView der_signature);

}  // namespace talix::crypto
