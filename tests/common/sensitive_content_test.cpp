#include "common/sensitive_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.h"
#include "common/redaction.h"

namespace talix::sensitive_content {
namespace sensitive_content_test {

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// 24 bytes of letters and digits: an opaque secret on its own.
const std::string SECRET24 = "a1b2c3d4e5f6g7h8i9j0k1l2";

TEST(ContainsSensitiveContent, MarkerTable) {
    struct Case {
        std::string text;
        bool sensitive;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"The meeting moved to Thursday at noon, see you there.", false},
        {"Ask-me-anything", true},  // "sk-" inside a word
        {"update the task-list", true},
        {"SK-", true},
        {"Header AUTHORIZATION: basic", true},
        {"authorization: x", true},
        {"Bearer abc", true},
        {"bearer\tabc", false},
        {"my api key", true},
        {"API_KEY", true},
        {"ApiKey", true},
        {"password", true},
        {"My PASSWORD is long", true},
        {"Access_Token", true},
        {"refresh_token", true},
        {"client_secret", true},
        {"-----BEGIN RSA PRIVATE KEY-----", true},
        {"Private Key", true},
        {"begin OpenSSH", true},
        {"XI-API-KEY", true},
        // Only ASCII letters are lower-cased here: the Kelvin sign stays.
        {"API \xE2\x84\xAA" "EY", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(contains_sensitive_content(c.text), c.sensitive);
    }
}

TEST(ContainsSensitiveContent, TokenTable) {
    struct Case {
        std::string text;
        bool sensitive;
    };
    const std::vector<Case> cases = {
        {SECRET24, true},
        {repeat("f", 40), true},
        {"deadbeef" + repeat("0123456789abcdef", 2), true},
        {repeat("7", 32), true},
        {repeat("7", 31), false},
        {repeat("abcdefghij", 3), false},  // 30 letters, one case, no digits
        {repeat("ab", 12), false},          // 24 hex letters: under 32
        {repeat("abcdef", 5) + "ab", true},  // 32 hex letters
        {repeat("AbCd", 6), true},          // mixed case, no digits
        {repeat("a1", 256), true},          // 512 bytes: the upper bound
        {repeat("a1", 256) + "b", false},   // 513 bytes
        {repeat("a1", 300), false},         // 600 bytes
        // Separators: white space (Unicode too), quotes, brackets, commas.
        {"token " + SECRET24 + " here", true},
        {"id=\"" + SECRET24 + "\";", true},
        {"(" + SECRET24 + ")", true},
        {"[" + SECRET24 + "]", true},
        {"{" + SECRET24 + "}", true},
        {"<" + SECRET24 + ">", true},
        {"'" + SECRET24 + "',", true},
        {"note\xE3\x80\x80" + SECRET24, true},         // ideographic space
        {"note\xC2\xA0" + SECRET24 + "\xC2\x85", true},  // no-break space, next line
        {"note\xE2\x80\x8B" + SECRET24, false},        // zero-width space joins: non-ASCII segment
        {SECRET24 + "\xC3\xA9", false},
        {"\xFF" + SECRET24, false},                     // ill-formed byte joins too
        {"user|" + SECRET24, false},                    // "|" is neither separator nor base64
        // Trim characters come off both ends before the length is measured.
        {"key=" + SECRET24 + ".", true},                // "=" inside belongs to the base64 alphabet
        {SECRET24.substr(0, 22) + "==", false},         // 22 once the trailing "=" are gone
        {"\\?!" + SECRET24 + "!?\\", true},
        {"https://" + SECRET24 + "/", false},           // "https://..." is one segment with ":" inside
        {"a1b2c3d4e5f6g7h8i9j0k1l.", false},            // 23 once the full stop is gone
        {"a1b2c3d4e5f6g7h8i9j0k1l:", false},
        {"a1b2c3d4e5f6g7h8i9j0k1l=", false},
        // "-", "." and "_" do not count towards the 24 characters.
        {"a1b2c3d4-e5f6g7h8-i9j0k1", false},
        {"a1b2c3d4_e5f6g7h8_i9j0k1l2", true},
        // Dotted tokens: three parts of 8+ from A-Z a-z 0-9 - _ =.
        {"abcdefgh.ijklmnop.qrstuvwx", true},
        {"abcdefgh.ijkl=nop.qrstuvwx", true},
        {"...abcdefgh.ijklmnop.qrstuvwx...", true},
        {"abcdefg.ijklmnop.qrstuvwxy", false},
        {"abcdefgh.ijklmnop.qrstuvwx.yzabcdef", false},
        {"abcdefgh.ijklmnop.qrst~vwx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(contains_sensitive_content(c.text), c.sensitive);
    }
}

// "#" + c + secret: the secret is found on its own exactly when c separates
// segments ("#" is in no alphabet, so a joined segment never passes).
TEST(ContainsSensitiveContent, SeparatorSetIsWhiteSpaceAndQuotingPunctuation) {
    const std::string punctuation = "\"'(),;<>[]{}";
    for (char32_t c = 0; c < 0x3100; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string text = "#";
        unicode::append_utf8(text, c);
        text += SECRET24;
        // A capital joined to the lower-case run makes a random run of both
        // letter cases and digits, but with no credential word before it the
        // credential table leaves it: the answer is the separators' alone.
        const bool separator = unicode::is_white_space(c) ||
                               (c < 0x80 && punctuation.find(static_cast<char>(c)) != std::string::npos);
        SCOPED_TRACE(static_cast<unsigned>(c));
        ASSERT_EQ(contains_sensitive_content(text), separator);
    }
}

TEST(LooksLikeOpaqueSecret, CompactFormTable) {
    struct Case {
        std::string token;
        bool secret;
    };
    const std::vector<Case> cases = {
        {"", false},
        {SECRET24, true},
        {SECRET24.substr(0, 23), false},
        {"QWxhZGRpbjpvcGVu+/==abcd", true},  // base64 alphabet, mixed case, no digits
        {repeat("+/=", 8), false},          // no letter
        {repeat("a", 23) + "#", false},
        {SECRET24 + "#", false},
        {SECRET24 + "\xC3\xA9", false},
        {repeat("ABCDEF", 5) + "AB", true},
        {repeat("ABCDEF", 5) + "A", false},
        {repeat("0", 32), true},
        {repeat("abcd", 6), false},
        {"a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q-r-s-t-u-v-w-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(looks_like_opaque_secret(c.token), c.secret);
    }
}

TEST(TwoScreens, DisagreeWhereTheirRulesDiffer) {
    struct Case {
        std::string text;
        bool redacted;   // by sanitize_text_value
        bool sensitive;  // by contains_sensitive_content
    };
    const std::vector<Case> cases = {
        {"password", false, true},
        {"abcdefgh.ijklmnop.qrstuvwx", false, true},  // dotted but parts under 12
        {"API \xE2\x84\xAA" "EY", true, false},        // full vs ASCII lower-casing
        {"xoxb-1", true, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(sanitize_text_value(c.text) == REDACTED_TEXT, c.redacted);
        EXPECT_EQ(contains_sensitive_content(c.text), c.sensitive);
    }
}

}  // namespace sensitive_content_test
}  // namespace talix::sensitive_content
