// SHA-256 digests (one-shot and streaming) and lower-case hex encoding and
// decoding of byte strings. Pure functions over caller-owned bytes; any thread.
// A Sha256 object is used by one thread at a time. OpenSSL failing to compute a
// digest (memory exhaustion) ends the process rather than return a wrong hash.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/bytes.h"

namespace talix::crypto {

inline constexpr std::size_t SHA256_SIZE = 32;
using Sha256Digest = std::array<std::uint8_t, SHA256_SIZE>;

// Digest of the given bytes.
Sha256Digest sha256(std::string_view bytes);
Sha256Digest sha256(ByteView bytes);

// 64 lower-case hex characters of the digest of the given bytes.
std::string sha256_hex(std::string_view bytes);

// Incremental digest: update() any number of times, then finish() once.
// After finish() the object is reset and may be reused for a new digest; a
// moved-from object may only be assigned to or destroyed.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(ByteView bytes);
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Lower-case hex, two characters per byte.
std::string hex_lower(ByteView bytes);
std::string hex_lower(std::string_view bytes);

// Decodes hex (either case). Refuses odd length and non-hex characters.
Result<Bytes> hex_decode(std::string_view text);

}  // namespace talix::crypto
