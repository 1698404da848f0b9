// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe
// alphabet without padding. Decoders are strict, so each byte string has exactly
// one accepted text: no white space, no characters outside the alphabet, no
// missing or extra padding, and unused trailing bits must be zero. Pure
// functions; any thread. Error sentences never quote the input.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/bytes.h"

namespace talix::crypto {

// "A-Za-z0-9+/" with "=" padding to a multiple of four characters.
std::string base64_encode(ByteView bytes);
std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

// "A-Za-z0-9-_" with no padding; "=" is refused when decoding.
std::string base64url_encode(ByteView bytes);
std::string base64url_encode(std::string_view bytes);
[[nodiscard]] Result<Bytes> base64url_decode(std::string_view text);

}  // namespace talix::crypto
