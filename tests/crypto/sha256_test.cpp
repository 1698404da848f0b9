#include "crypto/sha256.h"

#include <string>

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace talix::crypto {
namespace sha256_test {

using test_vectors::unhex;

struct DigestCase {
    std::string input;
    std::string hex;
};

const DigestCase DIGEST_CASES[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    // Embedded NUL: the whole byte string is hashed, not a C string prefix.
    {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
};

TEST(Sha256, KnownAnswersOneShotAndStreaming) {
    for (const auto& c : DIGEST_CASES) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(sha256_hex(c.input), c.hex);
        EXPECT_EQ(hex_lower(sha256(c.input)), c.hex);
        EXPECT_EQ(hex_lower(sha256(as_bytes(c.input))), c.hex);

        // Byte-at-a-time feeding must give the same digest as one call.
        Sha256 streaming;
        for (char ch : c.input) streaming.update(std::string_view(&ch, 1));
        EXPECT_EQ(hex_lower(streaming.finish()), c.hex);
    }
}

TEST(Sha256, StreamingMillionAAndReuseAfterFinish) {
    Sha256 h;
    const std::string chunk(1000, 'a');
    for (int i = 0; i < 1000; ++i) h.update(chunk);
    EXPECT_EQ(hex_lower(h.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // finish() starts a fresh digest: nothing of the million bytes carries over.
    h.update("abc");
    EXPECT_EQ(hex_lower(h.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByteHighNibbleFirst) {
    const Bytes bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex_lower(ByteView(bytes)), "000fa0ff5c");
    EXPECT_EQ(hex_lower(std::string_view("\xAB\x01", 2)), "ab01");
    EXPECT_EQ(hex_lower(ByteView()), "");
}

struct HexDecodeCase {
    std::string text;
    bool ok;
    Bytes bytes;
};

TEST(Sha256, HexDecodeAcceptsEitherCaseAndRefusesMalformed) {
    const HexDecodeCase cases[] = {
        {"", true, {}},
        {"00ff", true, {0x00, 0xff}},
        {"ABcd", true, {0xab, 0xcd}},
        {"abc", false, {}},     // odd length
        {"0g", false, {}},      // not a hex digit
        {"0x00", false, {}},    // no prefix allowed
        {" 00", false, {}},     // no white space
        {std::string("ab\0" "0", 4), false, {}},  // NUL is not a digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test_vectors::hex(as_bytes(c.text)));
        auto got = hex_decode(c.text);
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*got, c.bytes);
        }
    }
    // Round trip over every byte value.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(unhex(hex_lower(ByteView(all))), all);
}

}  // namespace sha256_test
}  // namespace talix::crypto
