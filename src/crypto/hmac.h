// HMAC-SHA-256 and a constant-time comparison for checking MACs, tokens and
// digests. Pure functions over caller-owned bytes; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/bytes.h"

namespace talix::crypto {

inline constexpr std::size_t HMAC_SHA256_SIZE = 32;
using HmacSha256 = std::array<std::uint8_t, HMAC_SHA256_SIZE>;

// HMAC-SHA-256 of data under key (any key length, including empty). OpenSSL
// failing here (memory exhaustion) ends the process.
HmacSha256 hmac_sha256(ByteView key, ByteView data);
HmacSha256 hmac_sha256(std::string_view key, std::string_view data);

// True when both byte strings are equal. The time taken depends only on the
// lengths, never on where the contents differ; different lengths compare
// unequal at once (lengths of MACs and digests are not secret).
bool constant_time_equal(ByteView a, ByteView b) noexcept;
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace talix::crypto
