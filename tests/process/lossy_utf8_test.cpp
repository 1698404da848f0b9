// lossy_utf8: each maximal invalid sequence becomes one U+FFFD.
#include <gtest/gtest.h>

#include "process/lossy_utf8.h"

namespace talix::process {
namespace lossy_utf8_test {

TEST(LossyUtf8Test, ReplacesEachMaximalInvalidSequence) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"ASCII", "plain text\n", "plain text\n"},
        {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"two continuations, two replacements", "\x80\xBF", R + R},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
        {"overlong form", "\xC0\xAF", R + R},
        {"truncated three-byte sequence", "\xE2\x82z", R + "z"},
        {"truncated at the end", "ok\xF0\x9F\x98", "ok" + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"E0 needs A0..BF next", "\xE0\x80\x80", R + R + R},
        {"bad byte after a good prefix starts over", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lossy_utf8(c.input), c.expected);
    }
}

}  // namespace lossy_utf8_test
}  // namespace talix::process
