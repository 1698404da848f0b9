// Hex helpers shared by the crypto tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "crypto/bytes.h"
#include "crypto/sha256.h"

namespace talix::crypto::test_vectors {

// Decodes a hex literal of a test vector; a typo in a vector fails the test.
inline Bytes unhex(std::string_view hex) {
    auto bytes = hex_decode(hex);
    EXPECT_TRUE(bytes.has_value()) << "bad hex in test vector";
    return bytes.value_or(Bytes{});
}

inline std::string hex(ByteView bytes) { return hex_lower(bytes); }

}  // namespace talix::crypto::test_vectors
