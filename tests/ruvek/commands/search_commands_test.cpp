// The conversation search through the real dispatcher: the reply's shape and
// members in the order the page reads them, a passage in pieces whose marked
// words are the matches (markup in a title stays text), and each refusal with
// its sentence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvek/search/words.h"
#include "run_fixture.h"

namespace talix::ruvek::commands::test {
namespace search_commands_test {

TEST_F(RuvekCommands, SearchAnswersTheMatchingConversationsWithTheirMarkedPassages) {
    auto porto = call("create_ruvek_conversation", {{"input", {{"title", "Trip to <b>Porto</b> & Lisbon"}}}});
    ASSERT_TRUE(porto.ok) << porto.error();
    auto other = call("create_ruvek_conversation", {{"input", {{"title", "Garden plans"}}}});
    ASSERT_TRUE(other.ok) << other.error();

    const auto answers = dispatcher::testing::call_and_wait(
        *m_dispatcher, m_main, "search_ruvek_conversations", json::Value{{"input", {{"query", "PORTO lis"}}}}, m_app);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].status, dispatcher::ReplyStatus::resolved) << answers[0].value.dump();
    const json::Ordered& reply = answers[0].value;
    std::vector<std::string> members;
    for (const auto& [key, value] : reply.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"results", "stillIndexing"}));
    // Every row of this account was indexed as it was written.
    EXPECT_EQ(reply["stillIndexing"], false);
    ASSERT_EQ(reply["results"].size(), 1u);
    const json::Ordered& result = reply["results"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"conversationId", "messageId", "title", "excerpt"}));
    EXPECT_EQ(result["conversationId"], porto.value["conversationId"]);
    EXPECT_TRUE(result["messageId"].is_null());
    EXPECT_EQ(result["title"], "Trip to <b>Porto</b> & Lisbon");
    std::string shown;
    for (const auto& piece : result["excerpt"]) {
        const std::string text = piece["text"].get<std::string>();
        shown += piece["marked"].get<bool>() ? "[" + text + "]" : text;
    }
    EXPECT_EQ(shown, "Trip to <b>[Porto]</b> & [Lisbon]");

    auto none = call("search_ruvek_conversations", {{"input", {{"query", "harvest"}, {"limit", 5}}}});
    ASSERT_TRUE(none.ok) << none.error();
    EXPECT_EQ(none.value["results"].size(), 0u);

    struct Case {
        const char* name;
        json::Value input;
        std::string sentence;
    };
    const Case cases[] = {
        {"blank", {{"query", "  "}}, std::string(search::QUERY_EMPTY)},
        {"too long", {{"query", std::string(201, 'p')}}, std::string(search::QUERY_TOO_LONG)},
        {"limit zero", {{"query", "porto"}, {"limit", 0}}, std::string(search::LIMIT_INVALID)},
        {"limit too large", {{"query", "porto"}, {"limit", 1000}}, std::string(search::LIMIT_INVALID)},
        {"no query", json::Value::object(),
         "invalid args `input` for command `search_ruvek_conversations`: missing field `query`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("search_ruvek_conversations", {{"input", c.input}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
    }
}

}  // namespace search_commands_test
}  // namespace talix::ruvek::commands::test
