#include "crypto/base64.h"

#include <string>

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "test_bytes.h"

namespace talix::crypto {
namespace base64_test {

struct EncodeCase {
    std::string bytes;
    std::string standard;
    std::string url;
};

// RFC 4648 section 10 vectors, plus bytes that use the two alphabet-specific
// characters (62 and 63).
const EncodeCase ENCODE_CASES[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\xfb\xef\xbe", "++++", "----"},
    {"\xff\xff\xff", "////", "____"},
    {std::string("\0\0\0", 3), "AAAA", "AAAA"},
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
    for (const auto& c : ENCODE_CASES) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        auto standard = base64_decode(c.standard);
        ASSERT_TRUE(standard.has_value()) << standard.error();
        EXPECT_EQ(as_text(*standard), c.bytes);
        auto url = base64url_decode(c.url);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(as_text(*url), c.bytes);
    }
}

TEST(Base64, RoundTripsRandomBytesOfEveryTailLength) {
    for (std::size_t size = 0; size < 40; ++size) {
        SCOPED_TRACE(size);
        const Bytes bytes = random_bytes(size);
        EXPECT_EQ(base64_decode(base64_encode(ByteView(bytes))).value_or(Bytes{1}), bytes);
        EXPECT_EQ(base64url_decode(base64url_encode(ByteView(bytes))).value_or(Bytes{1}), bytes);
    }
}

struct InvalidCase {
    const char* why;
    std::string text;
    std::string error;
};

constexpr const char* STD_LENGTH = "base64 text has an invalid length";
constexpr const char* STD_ALPHABET = "base64 text contains a character outside its alphabet";
constexpr const char* STD_BITS = "base64 text has non-zero trailing bits";
constexpr const char* URL_LENGTH = "base64url text has an invalid length";
constexpr const char* URL_ALPHABET = "base64url text contains a character outside its alphabet";
constexpr const char* URL_BITS = "base64url text has non-zero trailing bits";

TEST(Base64, StandardDecoderIsStrict) {
    const InvalidCase cases[] = {
        {"missing padding", "Zg", STD_LENGTH},
        {"one pad short", "Zg=", STD_LENGTH},
        {"too much padding", "Zg===", STD_LENGTH},
        {"three pads", "Z===", STD_ALPHABET},
        {"only padding", "====", STD_ALPHABET},
        {"pad in the middle", "Zg==Zm9v", STD_ALPHABET},
        {"pad inside a group", "Z=9v", STD_ALPHABET},
        {"url alphabet minus", "-_8=", STD_ALPHABET},
        {"white space", "Zm9v YmFy", STD_LENGTH},
        {"line break", "Zm9v\nYmFy", STD_LENGTH},
        {"white space in a group", "Zm9 ", STD_ALPHABET},
        {"NUL byte", std::string("Zm9\0", 4), STD_ALPHABET},
        {"non-ASCII byte", "Zm9\xc3", STD_ALPHABET},
        {"non-zero bits before ==", "Zh==", STD_BITS},
        {"non-zero bits before =", "Zm9=", STD_BITS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto got = base64_decode(c.text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST(Base64, UrlDecoderIsStrict) {
    const InvalidCase cases[] = {
        {"padding refused", "Zg==", URL_ALPHABET},
        {"single pad refused", "Zm8=", URL_ALPHABET},
        {"standard plus", "+/8", URL_ALPHABET},
        {"standard slash", "Zm9/", URL_ALPHABET},
        {"white space", "Zm9v Zg", URL_ALPHABET},
        {"line break", "Zm9\n", URL_ALPHABET},
        {"non-ASCII byte", "Zm\xc3\xa9", URL_ALPHABET},
        {"one leftover character", "Zm9vY", URL_LENGTH},
        {"single character", "Z", URL_LENGTH},
        {"non-zero bits after one byte", "Zh", URL_BITS},
        {"non-zero bits after two bytes", "Zm9", URL_BITS},
        {"last bit set after two bytes", "-_9", URL_BITS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto got = base64url_decode(c.text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
}

}  // namespace base64_test
}  // namespace talix::crypto
