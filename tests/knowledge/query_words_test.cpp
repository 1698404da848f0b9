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
        // The words of asking are no subject.
        {"I want a way to find the lake house, can you let me know?", {"find", "lake", "house"}},
        {"What do I need for the trip?", {"trip"}},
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

TEST(KnowledgeQueryWords, ACutTakesBackAtMostACharactersTail) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"ASCII", "abcdef", 4, 4},
        {"inside a two-byte character", "abc\xC3\xA9", 4, 3},
        {"inside a four-byte character", "ab\xF0\x9F\x98\x80", 5, 2},
        {"right after a character", "ab\xC3\xA9z", 4, 4},
        // Stray continuation bytes are not a character to keep whole: the
        // words before them stay.
        {"a run of stray continuation bytes", "lake house" + std::string(40, '\x84'), 30, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_on_character(c.text, c.limit).size(), c.kept);
    }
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

TEST(KnowledgeQueryWords, EverydayWordsAlsoAskForTheTextsWords) {
    const struct {
        Words words;
        Words widened;
    } cases[] = {
        {{"delete", "old", "folders"}, {"delete", "old", "folders", "remove", "directories"}},
        {{"directory", "size"}, {"directory", "size", "folder"}},
        // Both forms asked: nothing twice.
        {{"folder", "directory"}, {"folder", "directory"}},
        {{"lake", "house"}, {"lake", "house"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(with_synonyms(c.words), c.widened);
    }
    // A full question gets no more words than the bound.
    Words full;
    for (std::size_t i = 0; i + 1 < QUERY_WORDS_MAX; ++i) full.push_back("word" + std::to_string(i));
    full.insert(full.begin(), "folder");
    ASSERT_EQ(full.size(), QUERY_WORDS_MAX);
    EXPECT_EQ(with_synonyms(full), full);
}

TEST(KnowledgeQueryWords, AWordCountsWhereAWordStarts) {
    const struct {
        std::string_view text;
        std::string_view word;
        std::size_t count;
    } cases[] = {
        {"tar the archive, then start it", "tar", 1},  // not inside "start"
        {"log in to read the blog's log", "log", 2},
        {"logs and logging", "log", 2},  // the word's longer forms are it
        {"(lake) lake-house,lake", "lake", 3},
        {"2024-plan 12024", "2024", 1},
        {"aaaa", "aa", 1},
        {"\xc3\xa9t\xc3\xa9 d'\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", 2},
        {"東京の家と京都", "京", 2},  // a script that need not space its words: anywhere
        {"lake", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.word));
        EXPECT_EQ(word_occurrences(c.text, c.word), c.count);
    }
}

}  // namespace query_words_test
}  // namespace talix::knowledge
