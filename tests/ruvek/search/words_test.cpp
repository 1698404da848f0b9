// The search's words: how text splits and folds, the prefixes a word is
// found by, and the passage shown for a match (its window, its marks, white
// space shown as one space, markup kept as text).
#include <gtest/gtest.h>

#include <algorithm>

#include "base/unicode.h"
#include "ruvek/search/words.h"

namespace talix::ruvek::search {
namespace words_test {

std::string folded(std::string_view text) {
    std::string out;
    for (const Word& w : split_words(text)) out += (out.empty() ? "" : "|") + w.folded;
    return out;
}

// The passage with marked pieces in brackets.
std::string shown(std::string_view text, std::vector<std::string> words) {
    const auto passage = excerpt(text, words);
    if (!passage) return "(none)";
    std::string out;
    for (const Segment& s : *passage) out += s.marked ? "[" + s.text + "]" : s.text;
    return out;
}

TEST(RuvekSearchWords, TextSplitsIntoFoldedWords) {
    struct Case {
        const char* text;
        const char* words;
    };
    const Case cases[] = {
        {"Hello, World!", "hello|world"},
        {"snake_case and kebab-case", "snake|case|and|kebab|case"},
        {"Straße ÉTÉ", "strasse|été"},
        {"e\xcc\x81t\xc3\xa9", "été"},                      // decomposed and composed read alike
        {"\xef\xbc\xa1\xef\xbc\xa2 x\xc2\xb2", "ab|x2"},     // full-width letters and a superscript fold
        {"Ωμέγα ΣΟΦΊΑ", "ωμέγα|σοφία"},
        {"日本語 テキスト", "日本語|テキスト"},
        {"v2.0 <b>bold</b>", "v2|0|b|bold|b"},
        {"broken\xff\xfeutf", "broken|utf"},
        {"  \n\t ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(folded(c.text), c.words);
    }
}

// Regression guard for the lookup: a query word must be looked up by a
// prefix the index keeps, or every document holding it is missed.
TEST(RuvekSearchWords, AWordIsIndexedByItsPrefixesOfTheKeptLengthsAndLookedUpByTheLongest) {
    // The three-letter prefix stays only where the word ends or goes on with
    // a character the lookup does not name.
    EXPECT_EQ(index_prefixes("a Tomatoes"), (std::set<std::string>{"to", "toma", "tomato", "tomatoes"}));
    EXPECT_EQ(index_prefixes("Zürich"), (std::set<std::string>{"zü", "züri", "zürich"}));
    EXPECT_EQ(index_prefixes("Caféine tom"), (std::set<std::string>{"ca", "caf", "café", "caféin", "to", "tom"}));
    EXPECT_EQ(index_prefixes("abc_def ab-c"), (std::set<std::string>{"ab", "abc", "de", "def"}));
    const struct {
        const char* word;
        const char* looked_up;
    } cases[] = {
        {"to", "to"},       {"tom", "tom"},           {"toma", "toma"},         {"tomat", "toma"},
        {"tomato", "tomato"}, {"tomatoe", "tomato"},  {"tomatoes", "tomatoes"}, {"extraordinary", "extraord"},
        {"été", "été"},     {"zürichs", "zürich"},    {"züric", "züri"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const std::string prefix = lookup_prefix(c.word);
        EXPECT_EQ(prefix, c.looked_up);
        EXPECT_EQ(lookup_prefixes(c.word).front(), prefix);
    }
}

// The fault this guards against: a word whose three-letter prefix the index
// leaves out is missed by a query of those three letters. Every query word
// that starts a text's word (each of its prefixes, each word's own) is found
// through one of its lookup prefixes.
TEST(RuvekSearchWords, EveryPrefixOfAWordFindsItThroughOneOfItsLookupPrefixes) {
    EXPECT_EQ(lookup_prefixes("tom").size(), 1 + ENUMERATED_NEXT.size());
    EXPECT_EQ(lookup_prefixes("tomat"), std::vector<std::string>{"toma"});
    EXPECT_EQ(lookup_prefixes("to"), std::vector<std::string>{"to"});
    for (const char* text : {"tomatoes", "tom", "tomé", "tom2000", "zürich", "caféine", "日本語の文章", "ab", "x9y8z7",
                             "ǅemal", "ﬁnally"}) {
        SCOPED_TRACE(text);
        const std::set<std::string> kept = index_prefixes(text);
        for (const Word& word : split_words(text)) {
            const std::size_t length = unicode::scalar_count(word.folded);
            for (std::size_t n = PREFIX_MIN; n <= length; ++n) {
                const std::string query(unicode::first_scalars(word.folded, n));
                SCOPED_TRACE(query);
                const std::vector<std::string> lookups = lookup_prefixes(query);
                EXPECT_TRUE(std::any_of(lookups.begin(), lookups.end(),
                                        [&](const std::string& p) { return kept.contains(p); }));
            }
        }
    }
}

TEST(RuvekSearchWords, QueriesAreFoldedDistinctAndBounded) {
    EXPECT_EQ(query_words("  Tomato TOMATO basil "), (std::vector<std::string>{"tomato", "basil"}));
    EXPECT_EQ(query_words("a b c d e f g h i j").value().size(), QUERY_WORD_LIMIT);
    EXPECT_EQ(query_words("!!!").value(), std::vector<std::string>{});
    EXPECT_EQ(query_words(" ").error(), QUERY_EMPTY);
    EXPECT_EQ(query_words(std::string(201, 'x')).error(), QUERY_TOO_LONG);
    EXPECT_TRUE(query_words(std::string(200, 'x')));
    EXPECT_EQ(query_words("ab\xc3").error(), QUERY_INVALID);
}

TEST(RuvekSearchWords, ThePassageShowsTheMatchWithItsWordsMarked) {
    const std::string long_text = std::string(300, 'a') + " lead words before the fondue place and " +
                                  std::string(400, 'b') + " tail";
    struct Case {
        std::string text;
        std::vector<std::string> words;
        std::string passage;
    };
    const Case cases[] = {
        {"Try the fondue at Café Ñandú.", {"fond"}, "Try the [fondue] at Café Ñandú."},
        {"Try the fondue at Café Ñandú.", {"café", "ñandú"}, "Try the fondue at [Café] [Ñandú]."},
        {"Line one\n\n\tline   two fondue", {"line"}, "[Line] one [line] two fondue"},
        {"<img src=x onerror=alert(1)> fondue", {"fondue"}, "<img src=x onerror=alert(1)> [fondue]"},
        {"The Straße here", {"strasse"}, "The [Straße] here"},
        {"fondue only", {"fondue", "lake"}, "(none)"},
        {"nothing here", {"fondue"}, "(none)"},
        // A long word that the window would cut is left out whole.
        {long_text, {"fondue"}, "… lead words before the [fondue] place and …"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passage);
        EXPECT_EQ(shown(c.text, c.words), c.passage);
    }
}

}  // namespace words_test
}  // namespace talix::ruvek::search
