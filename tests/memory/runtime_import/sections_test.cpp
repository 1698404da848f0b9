// Cutting runtime memory text into sections: headings of level one and two
// only, line ends of every kind, long lines cut on a character boundary,
// long sections split, and the capacity that stops the split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/runtime_import/sections.h"

namespace talix::memory::runtime_import::test {
namespace sections_test {

struct SplitCase {
    std::string name;
    std::string text;
    std::size_t capacity;
    std::vector<std::string> sections;
    bool stopped;
};

TEST(RuntimeMemorySections, SplitsAtLevelOneAndTwoHeadingsOnly) {
    const std::vector<SplitCase> cases = {
        {"no heading", "first line\nsecond line", 10, {"first line\nsecond line\n"}, false},
        {"two headings", "# One\nalpha\n## Two\nbeta\n", 10, {"# One\nalpha\n", "## Two\nbeta\n"}, false},
        {"text before the first heading", "intro\n# One\nalpha\n", 10, {"intro\n", "# One\nalpha\n"}, false},
        {"blank lines before a heading stay with it", "\n  \n# One\nalpha\n", 10, {"\n  \n# One\nalpha\n"}, false},
        {"level three does not split", "# One\n### Deep\nalpha\n", 10, {"# One\n### Deep\nalpha\n"}, false},
        {"number sign before a word does not split", "# One\n#tag and #more\n", 10, {"# One\n#tag and #more\n"},
         false},
        {"heading without a space does not split", "# One\n##Two\n", 10, {"# One\n##Two\n"}, false},
        {"indented heading does not split", "# One\n  # Two\n", 10, {"# One\n  # Two\n"}, false},
        {"CR LF and lone CR are line ends", "# One\r\nalpha\rbeta\r# Two\r\n", 10,
         {"# One\nalpha\nbeta\n", "# Two\n"}, false},
        {"a final line feed adds no empty line", "alpha\n", 10, {"alpha\n"}, false},
        {"only white space gives nothing", " \n\t\n\n", 10, {}, false},
        {"capacity reached: later text dropped", "# A\na\n# B\nb\n# C\nc\n", 2, {"# A\na\n", "# B\nb\n"}, true},
        {"capacity exactly enough", "# A\na\n# B\nb\n", 2, {"# A\na\n", "# B\nb\n"}, false},
        {"capacity zero with text", "alpha\n", 0, {}, true},
        {"capacity zero with white space only", " \n", 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SectionSplit split = split_sections(c.text, c.capacity);
        EXPECT_EQ(split.sections, c.sections);
        EXPECT_EQ(split.stopped, c.stopped);
    }
}

TEST(RuntimeMemorySections, LongLinesAreCutOnACharacterBoundaryAndLongSectionsSplit) {
    // A line of 20000 ASCII bytes keeps its first 16000.
    const SectionSplit ascii = split_sections(std::string(20000, 'a'), 10);
    ASSERT_EQ(ascii.sections.size(), 1u);
    EXPECT_EQ(ascii.sections[0], std::string(16000, 'a') + "\n");

    // 15999 bytes then a two-byte character across byte 16000: the character
    // is dropped whole, never half of it kept.
    const SectionSplit split_char = split_sections(std::string(15999, 'a') + "é" + "tail", 10);
    ASSERT_EQ(split_char.sections.size(), 1u);
    EXPECT_EQ(split_char.sections[0], std::string(15999, 'a') + "\n");
    // 15997 bytes then a four-byte character ending at 16001.
    const SectionSplit four = split_sections(std::string(15997, 'b') + "😀" + "x", 10);
    ASSERT_EQ(four.sections.size(), 1u);
    EXPECT_EQ(four.sections[0], std::string(15997, 'b') + "\n");
    // Ending exactly on byte 16000: kept.
    const SectionSplit exact = split_sections(std::string(15998, 'c') + "é" + "x", 10);
    ASSERT_EQ(exact.sections.size(), 1u);
    EXPECT_EQ(exact.sections[0], std::string(15998, 'c') + "é\n");

    // Twenty lines of 999 bytes plus their line feeds: a section closes
    // before the line that would bring it to 16000 bytes.
    std::string text;
    for (int i = 0; i < 20; ++i) text += std::string(999, static_cast<char>('a' + i)) + "\n";
    const SectionSplit sections = split_sections(text, 10);
    ASSERT_EQ(sections.sections.size(), 2u);
    EXPECT_EQ(sections.sections[0].size(), 16u * 1000u);  // 16 lines: 15000 + 999 < 16000
    EXPECT_EQ(sections.sections[1].size(), 4u * 1000u);
    EXPECT_EQ(sections.sections[0] + sections.sections[1], text);
}

TEST(RuntimeMemorySections, ControlCharactersOtherThanTabAndLineFeedAreFound) {
    struct Case {
        std::string text;
        bool disallowed;
    };
    const std::vector<Case> cases = {
        {"tab\tand\nline feed", false}, {"bell \x07", true},      {"vertical \x0b", true},
        {"escape \x1b[0m", true},       {"delete \x7f", true},    {"C1 \xc2\x85 next line", true},
        {"C1 \xc2\x9f", true},          {"after C1 \xc2\xa0", false}, {"Grüße ✓", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(has_disallowed_control(c.text), c.disallowed);
    }
}

}  // namespace sections_test
}  // namespace talix::memory::runtime_import::test
