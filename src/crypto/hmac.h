// HMAC-SHA-256 and a constant-time comparison for checking MACs, tokens and
// digests. Pure functions over caller-owned bytes; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/bytes.h"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace talix::crypto {

inline constexpr std::size_t HMAC_SHA256_SIZE = 32;
using HmacSha256 = std::array<std::uint8_t, HMAC_SHA256_SIZE>;

// HMAC-SHA-256 of data under key (any key length, including empty). OpenSSL
// failing here (memory exhaustion) ends the process.
HmacSha256 hmac_sha256(ByteView key, ByteView data);
HmacSha256 hmac_sha256(std::string_view key, std::string_view data);

// HMAC-SHA-256 under one key for many texts: the key is taken once and each
// digest starts again from the keyed state, so a caller that digests many
// short texts under one key (an index's word prefixes) does not set the key
// up, and look the digest up, for every one. The same digests as
// hmac_sha256. Holds what the key derives, cleared when it goes; one thread
// at a time.
class HmacSha256Keyed {
public:
    explicit HmacSha256Keyed(ByteView key);
    ~HmacSha256Keyed();
    HmacSha256Keyed(const HmacSha256Keyed&) = delete;
    HmacSha256Keyed& operator=(const HmacSha256Keyed&) = delete;

    HmacSha256 digest(ByteView data);
    HmacSha256 digest(std::string_view data) { return digest(as_bytes(data)); }

private:
    EVP_MAC_CTX* m_ctx;
    bool m_used = false;
};

// True when both byte strings are equal. The time taken depends only on the
// lengths, never on where the contents differ; different lengths compare
// unequal at once (lengths of MACs and digests are not secret).
bool constant_time_equal(ByteView a, ByteView b) noexcept;
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace talix::crypto
