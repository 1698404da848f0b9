// Replacing every match of a shared pattern with Unicode word boundaries:
// the boundary looks at a neighbour that stays in the text (also one that
// ends the previous match), empty matches advance, and patterns without a
// leading boundary replace their whole match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/regex.h"

namespace talix::common {
namespace regex_test {

std::string bracket(const Captures& groups) { return "<" + std::string(groups[0].value_or("")) + ">"; }

TEST(PatternReplaceEach, Table) {
    struct Case {
        const char* name;
        const char* pattern;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"word start after a space", R"(\b(ab+))", "x abb yab", "x <abb> yab"},
        {"at the very start", R"(\b(ab))", "ab ab", "<ab> <ab>"},
        {"after a non-ASCII letter there is no boundary", R"(\b(ab))", "\u00e9ab \u00a0ab", "\u00e9ab \u00a0<ab>"},
        {"a neighbour that ended the previous match", R"(\b(a-))", "a-a-ba-", "<a-><a->ba-"},
        {"case-insensitive with a boundary", R"((?i)\b(key))", "KEY,Key", "<KEY>,<Key>"},
        {"no boundary: the whole match", R"((x+)y)", "xxyxy", "<xx><x>"},
        {"Unicode white space", R"((\s)-)", "a\u2003-b", "a<\u2003>b"},
        {"empty matches advance over each character", R"((z*))", "a\u00e9", "<>a<>\u00e9<>"},
        {"no match", R"(\b(q))", "none here", "none here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pattern pattern("test pattern", c.pattern);
        EXPECT_EQ(pattern.replace_each(c.text, bracket), c.expected);
    }
}

}  // namespace regex_test
}  // namespace talix::common
