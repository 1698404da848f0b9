// Cryptographically secure random bytes from OpenSSL's DRBG, which is seeded
// from and reseeded by the operating system's random source. Any thread.
// A failure of the random source ends the process (abort with a message on
// stderr): no caller could continue safely with predictable bytes, and none
// should have to handle an error that a sound system never produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/bytes.h"

namespace talix::crypto {

// Fills the whole span with secure random bytes.
void fill_random(std::span<std::uint8_t> out) noexcept;

// n fresh secure random bytes.
Bytes random_bytes(std::size_t n);

}  // namespace talix::crypto
