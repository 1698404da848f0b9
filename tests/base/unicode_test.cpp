#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talix::unicode {
namespace unicode_test {

TEST(UnicodeLower, FullLowerCasingTable) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Hello WORLD 123", "hello world 123"},
        {"ÀÉÎÕÜ", "àéîõü"},
        // One character becomes two: capital I with dot above -> i + U+0307.
        {"\xC4\xB0", "i\xCC\x87"},
        // Final sigma: word-final capital sigma lowers to ς, others to σ.
        {"ΟΔΟΣ ΣΟΣ", "οδος σος"},
        // Kelvin sign lowers to ASCII k, so markers behind it are found.
        {"API \xE2\x84\xAA" "EY", "api key"},
        {"ДОБРЫЙ", "добрый"},
        // Already lower or uncased scripts stay as they are.
        {"日本語", "日本語"},
        // Ill-formed bytes become U+FFFD; the rest is still lowered.
        {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
        {"\xC3(", "\xEF\xBF\xBD("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_lower_full(c.input), c.expected);
    }
}

TEST(UnicodeLower, AsciiLowerLeavesNonAsciiAlone) {
    EXPECT_EQ(ascii_lower("ABC xyz ÀÉ \xFF Z"), "abc xyz ÀÉ \xFF z");
}

TEST(UnicodeSearch, ContainsAnyIgnoringAsciiCase) {
    const std::vector<std::string_view> needles = {"bearer ", "sk-", "api key"};
    struct Case {
        std::string text;
        bool found;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"sk", false},
        {"SK-", true},
        {"ends with BeArEr ", true},
        {"bearer", false},
        {"aapi keyy", true},
        {"apapi key", true},  // a failed partial match must not skip the real one
        {"api\tkey", false},
        // Only ASCII letters fold: the Kelvin sign is not "k".
        {"API \xE2\x84\xAA" "EY", false},
        {"\xC3\xA9sk-\xFF", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(contains_any_ascii_ci(c.text, needles), c.found);
    }
    // Lists longer than one 32-needle batch are searched in full.
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("needle" + std::to_string(i));
    std::vector<std::string_view> views(many.begin(), many.end());
    EXPECT_TRUE(contains_any_ascii_ci("x NEEDLE39 y", views));
    EXPECT_TRUE(contains_any_ascii_ci("x needle0 y", views));
    EXPECT_FALSE(contains_any_ascii_ci("x needle y", views));
    EXPECT_TRUE(contains_any_ascii_ci("anything", std::vector<std::string_view>{""}));
    EXPECT_FALSE(contains_any_ascii_ci("anything", std::vector<std::string_view>{}));
}

TEST(UnicodeWhiteSpace, PropertyTable) {
    struct Case {
        char32_t c;
        bool white;
    };
    const std::vector<Case> cases = {
        {U' ', true},     {U'\t', true},    {U'\n', true},    {U'\v', true},   {U'\f', true},
        {U'\r', true},    {0x85, true},     {0xA0, true},     {0x1680, true},  {0x2000, true},
        {0x200A, true},   {0x2028, true},   {0x2029, true},   {0x202F, true},  {0x205F, true},
        {0x3000, true},   {U'a', false},    {0x1C, false},    {0x200B, false},  // zero-width space is not White_Space
        {0xFEFF, false},  {0x180E, false},  {0x110000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(is_white_space(c.c), c.white);
        std::string encoded;
        append_utf8(encoded, c.c);
        encoded += "x";
        EXPECT_EQ(white_space_length_at(encoded, 0), c.white ? encoded.size() - 1 : 0);
    }
    // Ill-formed or truncated bytes are never white space.
    EXPECT_EQ(white_space_length_at("\xE3\x80", 0), 0u);
    EXPECT_EQ(white_space_length_at("\xC2", 0), 0u);
    EXPECT_EQ(white_space_length_at("a", 1), 0u);
}

TEST(UnicodeTrim, BothEndsAndEachEnd) {
    struct Case {
        std::string input, both, start, end;
    };
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"   ", "", "", ""},
        {" a b ", "a b", "a b ", " a b"},
        {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},  // ideographic space, NBSP
        {"\xE2\x80\xA8\tx\xE2\x80\xA9\n", "x", "x\xE2\x80\xA9\n", "\xE2\x80\xA8\tx"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
         "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is kept
        // Ill-formed bytes stop trimming and are kept.
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        {"x \x80", "x \x80", "x \x80", "x \x80"},
        // A truncated sequence at the end is not mistaken for white space.
        {"x\xE3\x80", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trim_whitespace(c.input), c.both);
        EXPECT_EQ(trim_start(c.input), c.start);
        EXPECT_EQ(trim_end(c.input), c.end);
    }
}

// The ASCII trim strips only the six ASCII white-space bytes; the Unicode
// blank test counts every White_Space character, the ASCII one none beyond
// those six.
TEST(UnicodeTrim, AsciiTrimAndBlankTexts) {
    struct Case {
        std::string input, ascii_trimmed;
        bool blank, ascii_blank;
    };
    const std::vector<Case> cases = {
        {"", "", true, true},
        {" \t\n\r\f\v", "", true, true},
        {"\v a b \f", "a b", false, false},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", false, false},  // NBSP is not ASCII space
        {"\xC2\xA0\xE3\x80\x80", "\xC2\xA0\xE3\x80\x80", true, false},
        {" \xE2\x80\x8B ", "\xE2\x80\x8B", false, false},  // zero-width space is content
        {" \xFF ", "\xFF", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trim_ascii_whitespace(c.input), c.ascii_trimmed);
        EXPECT_EQ(is_blank(c.input), c.blank);
        EXPECT_EQ(is_ascii_blank(c.input), c.ascii_blank);
    }
}

TEST(UnicodeDecode, ValidityAndScalarCount) {
    struct Case {
        std::string input;
        bool valid;
        std::size_t scalars;
    };
    const std::vector<Case> cases = {
        {"", true, 0},
        {"abc", true, 3},
        {"é日\xF0\x9F\x98\x80", true, 3},
        {"\xEF\xBF\xBD", true, 1},           // a real U+FFFD
        {"\xC0\xAF", false, 2},              // overlong "/": two ill-formed bytes
        {"\xE0\x80\xAF", false, 3},          // overlong three-byte form
        {"\xED\xA0\x80", false, 3},          // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false, 4},      // above U+10FFFF
        {"\xF0\x9F\x98", false, 1},          // truncated: one maximal subpart
        {"\xE6\x97" "a", false, 2},          // truncated then ASCII
        {"\x80\x80", false, 2},              // stray continuation bytes
        {"\xF5\x80", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
        EXPECT_EQ(scalar_count(c.input), c.scalars);
    }
}

TEST(UnicodeDecode, ForEachScalarReportsOffsetsAndReplacements) {
    struct Seen {
        char32_t c;
        std::size_t offset, length;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for_each_scalar("a\xC3\xA9\xFF\xF0\x9F\x98\x80",
                    [&](char32_t c, std::size_t offset, std::size_t length) { seen.push_back({c, offset, length}); });
    const std::vector<Seen> expected = {{U'a', 0, 1}, {0xE9, 1, 2}, {0xFFFD, 3, 1}, {0x1F600, 4, 4}};
    EXPECT_EQ(seen, expected);
}

TEST(UnicodeDecode, AppendUtf8RoundTripsAndReplacesNonScalars) {
    for (char32_t c : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                       char32_t{0x10FFFF}}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        std::string out;
        append_utf8(out, c);
        std::size_t length = 0;
        EXPECT_EQ(decode_at(out, 0, length), c);
        EXPECT_EQ(length, out.size());
    }
    std::string out;
    append_utf8(out, 0xD800);
    append_utf8(out, 0x110000);
    EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace unicode_test
}  // namespace talix::unicode
