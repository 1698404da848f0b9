// The words a knowledge query looks for: what a question keeps of itself,
// the bounds on a pasted text, and the full-text query no text can change
// the syntax of.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knowledge/query_words.h"

namespace talix::knowledge {
namespace query_words_test {

using Words = std::vector<std::string>;

TEST(KnowledgeQueryWords, AQuestionKeepsItsSubject) {
    const struct {
        std::string_view text;
        Words words;
    } cases[] = {
        {"what did I write about the lake house?", {"lake", "house"}},
        {"And the second one?", {"second"}},
        {"Lake LAKE lake-house", {"lake", "house"}},  // once each, lower-cased
        {"Die STRASSE am Fluß", {"die", "strasse", "fluß"}},
        {"ÉTÉ à Montréal", {"été", "montréal"}},
        {"v2 of the API, 2024 plan", {"api", "2024", "plan"}},  // "v2" is too short to be found
        {"", {}},
        {"?!  ... --", {}},
        {"the and what about", {}},
        {"東京の家", {"東京の家"}},
        {"\xff\xfe lake", {}},  // not UTF-8: nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(query_words(c.text), c.words);
    }
}

TEST(KnowledgeQueryWords, APastedTextIsBounded) {
    std::string many;
    for (int i = 0; i < 100; ++i) many += "word" + std::to_string(1000 + i) + " ";
    const Words got = query_words(many);
    ASSERT_EQ(got.size(), QUERY_WORDS_MAX);
    EXPECT_EQ(got.front(), "word1000");
    EXPECT_EQ(got.back(), "word1023");

    // Past the bound in bytes nothing is read, and a cut inside a character
    // keeps the text UTF-8.
    std::string long_text(QUERY_TEXT_MAX_BYTES - 1, ' ');
    long_text += "é lake";
    EXPECT_EQ(query_words(long_text), Words{});
    std::string tail(QUERY_TEXT_MAX_BYTES - 3, ' ');
    tail += "étélake";
    EXPECT_EQ(query_words(tail), Words{});  // "ét" is what is left, too short
}

TEST(KnowledgeQueryWords, TheFullTextQueryOnlyQuotes) {
    EXPECT_EQ(match_any_word({}), "");
    EXPECT_EQ(match_any_word({"lake", "house"}), "\"lake\" OR \"house\"");
    // A word never holds a quote, but the query is safe on its own.
    EXPECT_EQ(match_any_word({"a\"b", "near(x"}), "\"a\"\"b\" OR \"near(x\"");
    EXPECT_TRUE(is_stop_word("the"));
    EXPECT_FALSE(is_stop_word("lake"));
    EXPECT_EQ(occurrences("lakehouse by the lake", "lake"), 2u);
    EXPECT_EQ(occurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(occurrences("lake", ""), 0u);
}

}  // namespace query_words_test
}  // namespace talix::knowledge
