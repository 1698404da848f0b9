// Wiki excerpts for prompts: the terms, the budget, scoring and order, the
// citation check and the excerpt window, over a real wiki.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.h"
#include "memory/wiki/context.h"
#include "wiki_fixture.h"

namespace talix::memory::wiki {
namespace context_test {

using testing_support::ACCOUNT;
using testing_support::remove;
using testing_support::save;
using testing_support::WikiFileTest;

TEST(WikiContextTerms, SplitsLowerCasesDropsStopWordsAndAddsIdentityTerms) {
    struct Case {
        std::string prompt;
        std::vector<std::string> terms;
    };
    const Case cases[] = {
        {"Tell me about me", {"tell", "about-me", "about-business", "priorities"}},
        {"the and of a", {}},
        {"Who am I?", {"who", "about-me", "about-business", "priorities"}},
        {"Café-Stühle, 2024!x", {"café", "stühle", "2024"}},
        {"ÉCOLE école", {"école", "école"}},
        {"one two three four five six seven eight nine ten eleven twelve thirteen",
         {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"}},
        {"snake_case words", {"snake", "case", "words"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        EXPECT_EQ(wiki_context_terms(c.prompt), c.terms);
    }
}

TEST(WikiContextHeader, IsTheFixedLine) {
    EXPECT_EQ(unicode::scalar_count(WIKI_CONTEXT_HEADER), 195u);
    EXPECT_EQ(WIKI_CONTEXT_HEADER.size(), 197u);
    EXPECT_TRUE(WIKI_CONTEXT_HEADER.ends_with(".]\n"));
}

TEST_F(WikiFileTest, ExcerptsAreScoredOrderedAndBounded) {
    ASSERT_TRUE(mutate(save("r1", "b-garden", 0, "Garden", "Tomatoes grow well here")));
    ASSERT_TRUE(mutate(save("r2", "a-garden", 0, "Garden notes", "The tomatoes need water")));
    ASSERT_TRUE(mutate(save("r3", "unrelated", 0, "Taxes", "Nothing about plants")));

    auto none = relevant_wiki_context(store(), ACCOUNT, "garden tomatoes", 399);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");

    auto text = relevant_wiki_context(store(), ACCOUNT, "garden tomatoes", 1600);
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(text->starts_with(WIKI_CONTEXT_HEADER));
    EXPECT_TRUE(text->ends_with("\n"));
    const std::string lines = text->substr(WIKI_CONTEXT_HEADER.size());
    // Equal scores (3 + 1 for each term) in ascending id order.
    EXPECT_EQ(lines,
              R"({"excerpt":"The tomatoes need water","itemId":"a-garden","kind":"page","title":"Garden notes",)"
              R"("versionId":")" + (*load_current(db(), ACCOUNT, "a-garden"))->version_id + "\"}\n" +
                  R"({"excerpt":"Tomatoes grow well here","itemId":"b-garden","kind":"page","title":"Garden",)"
                  R"("versionId":")" + (*load_current(db(), ACCOUNT, "b-garden"))->version_id + "\"}\n");
    EXPECT_LE(unicode::scalar_count(*text), 1600u);
}

TEST_F(WikiFileTest, ALineThatDoesNotFitIsSkippedNotReplaced) {
    // The higher-scoring item has a long line; the budget only fits the short one.
    std::string long_body = "zebra";
    for (int i = 0; i < 60; ++i) long_body += " zebrawordfiller";
    ASSERT_TRUE(mutate(save("r1", "big", 0, "Zebra zebra", long_body)));
    ASSERT_TRUE(mutate(save("r2", "small", 0, "Other", "zebra")));
    auto text = relevant_wiki_context(store(), ACCOUNT, "zebra", 400);
    ASSERT_TRUE(text) << text.error();
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->find("\"big\""), std::string::npos);
    EXPECT_NE(text->find("\"small\""), std::string::npos);
    EXPECT_LE(unicode::scalar_count(*text), 400u);
}

TEST_F(WikiFileTest, DeletedItemsAndPagesCitingDeletedSourcesAreLeftOut) {
    ASSERT_TRUE(mutate(save("s1", "src", 0, "Walrus source", "walrus", WikiKind::source)));
    const std::string cited = (*load_current(db(), ACCOUNT, "src"))->version_id;
    ASSERT_TRUE(mutate(save("p1", "citing", 0, "Walrus page", "walrus", WikiKind::page, {cited})));
    ASSERT_TRUE(mutate(save("p2", "plain", 0, "Walrus plain", "walrus")));
    ASSERT_TRUE(mutate(save("p3", "gone", 0, "Walrus gone", "walrus")));
    ASSERT_TRUE(mutate(remove("p4", "gone", 1)));
    ASSERT_TRUE(mutate(remove("s2", "src", 1, WikiKind::source)));
    auto text = relevant_wiki_context(store(), ACCOUNT, "walrus", 1600);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("\"plain\""), std::string::npos);
    EXPECT_EQ(text->find("\"citing\""), std::string::npos);
    EXPECT_EQ(text->find("\"gone\""), std::string::npos);
    EXPECT_EQ(text->find("\"src\""), std::string::npos);
}

TEST_F(WikiFileTest, TheExcerptStartsTwentyWordsBeforeTheFirstMatch) {
    std::string body;
    for (int i = 0; i < 40; ++i) body += (i == 30 ? "needle" : "w" + std::to_string(i)) + " ";
    ASSERT_TRUE(mutate(save("r1", "words", 0, "Haystack", body)));
    auto text = relevant_wiki_context(store(), ACCOUNT, "needle", 1600);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find(R"("excerpt":"w10 w11 )"), std::string::npos) << *text;

    // A term only in the title leaves the excerpt at the first word.
    ASSERT_TRUE(mutate(save("r2", "titled", 0, "Marmot", "first second")));
    auto titled = relevant_wiki_context(store(), ACCOUNT, "marmot", 1600);
    ASSERT_TRUE(titled);
    EXPECT_NE(titled->find(R"("excerpt":"first second")"), std::string::npos);
}

}  // namespace context_test
}  // namespace talix::memory::wiki
