#include "crypto/hmac.h"

#include <string>

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace talix::crypto {
namespace hmac_test {

using test_vectors::hex;
using test_vectors::unhex;

struct HmacCase {
    const char* name;
    Bytes key;
    std::string data;
    std::string mac_hex;
};

TEST(HmacSha256, Rfc4231AndEmptyKeyVectors) {
    const HmacCase cases[] = {
        {"RFC 4231 case 1", Bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 2", Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block size is hashed first.
        {"RFC 4231 case 6", Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // An empty key is a valid HMAC key and must not be read as "no key".
        {"empty key and data", Bytes{}, "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(hmac_sha256(ByteView(c.key), as_bytes(c.data))), c.mac_hex);
        EXPECT_EQ(hex(hmac_sha256(as_text(c.key), c.data)), c.mac_hex);
    }
}

// A key taken once digests text after text as the one-shot call does: the
// second and later digests start again from the key, never from the text
// before them.
TEST(HmacSha256, AKeyTakenOnceGivesTheSameDigestsForEveryTextAfterIt) {
    const HmacCase cases[] = {
        {"RFC 4231 case 1", Bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 6", Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"empty key and data", Bytes{}, "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    const std::string texts[] = {"", "a", "ab", "Hi There", std::string(200, 'x'), "a"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HmacSha256Keyed keyed{ByteView(c.key)};
        EXPECT_EQ(hex(keyed.digest(c.data)), c.mac_hex);
        for (const std::string& text : texts) {
            SCOPED_TRACE(text.substr(0, 10));
            EXPECT_EQ(hex(keyed.digest(text)), hex(hmac_sha256(ByteView(c.key), as_bytes(text))));
        }
        EXPECT_EQ(hex(keyed.digest(c.data)), c.mac_hex);
    }
}

TEST(HmacSha256, ConstantTimeEqual) {
    const Bytes a = unhex("00112233");
    struct Case {
        const char* name;
        Bytes other;
        bool equal;
    } cases[] = {
        {"same bytes", unhex("00112233"), true},
        {"last byte differs", unhex("00112234"), false},
        {"first byte differs", unhex("80112233"), false},
        {"prefix is not equal", unhex("001122"), false},
        {"longer is not equal", unhex("0011223300"), false},
        {"empty vs non-empty", Bytes{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(constant_time_equal(ByteView(a), ByteView(c.other)), c.equal);
        EXPECT_EQ(constant_time_equal(ByteView(c.other), ByteView(a)), c.equal);
    }
    EXPECT_TRUE(constant_time_equal(ByteView(), ByteView()));
    EXPECT_TRUE(constant_time_equal(std::string_view("tok"), std::string_view("tok")));
    EXPECT_FALSE(constant_time_equal(std::string_view("tok"), std::string_view("toK")));
}

}  // namespace hmac_test
}  // namespace talix::crypto
