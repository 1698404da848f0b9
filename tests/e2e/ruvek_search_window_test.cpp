// Searching Ruvek conversations in the real window at 1280×800: Ctrl+K puts
// the focus in the search field, typing the start of a word shows the
// conversation whose answer holds it with the word marked, a click opens
// that conversation at the answer (marked and in view), Esc clears the
// field, Ctrl+F takes the focus again, and after a restart the same search
// finds the same answer. The provider is the loopback OpenAI API stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/webdriver_keys.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace ruvek_search_window_test {

using json = nlohmann::json;
using keys::CTRL_K;
using keys::CTRL_F;
using keys::ESCAPE;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-ruvek-search-key";
constexpr std::string_view PROMPT = "Where should we eat tonight?";
constexpr std::string_view REPLY = "Try the fondue at the Käsestube near the river.";

class RuvekSearchWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            open_with_standins({.serve = [](talix::test::HttpExchange& exchange) { serve(exchange); }}));
    }

    static void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini", "gpt-4.1-mini"}, body)) return;
        openai_standin::stream_answer(exchange, REPLY);
    }

    Result<void> keys(std::string_view css, std::string_view text) {
        auto found = TRY(element(css));
        return driver().send_keys(found, text);
    }
    Result<bool> focused(std::string_view id) {
        auto active = TRY(driver().execute("return document.activeElement ? document.activeElement.id : '';", json::array()));
        return active.is_string() && active.get<std::string>() == id;
    }
    // Types the query and waits for the result that holds the answer, with
    // `marked` its one marked word.
    Result<std::string> found_answer(std::string_view query, const std::string& marked) {
        TRY(keys("#ruvek-search-field", query));
        TRY(wait_until("a search result", [&]() -> Result<bool> {
            return TRY(texts(".ruvek-search-excerpt mark")) == std::vector<std::string>{marked};
        }));
        auto ids = TRY(attributes(".ruvek-search-result", "data-message-id"));
        if (ids.size() != 1) return fail("one result expected");
        return ids[0];
    }

    talix::test::ScopedEnv m_env;
};

TEST_F(RuvekSearchWindowTest, TypeSeeTheMarkedPassageAndOpenTheAnswer) {
    auto signed_in = sign_in_test_account(*m_harness, m_env);
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    auto bound = open_window();
    ASSERT_TRUE(bound) << bound.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(driver().set_window_size(1280, 800));
    auto set_up = set_up_openai_key(API_KEY);
    ASSERT_TRUE(set_up) << set_up.error() << "\nlog: " << m_harness->log_tail();

    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(keys("#ruvek-composer", PROMPT));
    ASSERT_TRUE(click("#ruvek-send"));
    auto answered = wait_until("the answer", [&]() -> Result<bool> {
        for (const std::string& shown : TRY(texts(".ruvek-message-assistant")))
            if (shown.find("Käsestube") != std::string::npos) return true;
        return false;
    });
    ASSERT_TRUE(answered) << answered.error() << "\nlog: " << m_harness->log_tail();
    // Another conversation open, so the result has somewhere to take the user from.
    auto other = invoke("create_ruvek_conversation", {{"input", {{"title", "Recipes"}}}});
    ASSERT_TRUE(other) << other.error();
    auto listed = wait_until("the other conversation listed", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-open-conversation")).size() == 2;
    });
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(click(".ruvek-open-conversation[data-conversation-id=\"" + (*other)["conversationId"].get<std::string>() + "\"]"));

    ASSERT_TRUE(keys("#ruvek-composer", CTRL_K));
    auto took = wait_until("the search field focused", [&]() { return focused("ruvek-search-field"); });
    ASSERT_TRUE(took) << took.error();
    auto message_id = found_answer("FOND", "fondue");
    ASSERT_TRUE(message_id) << message_id.error();
    auto title = texts(".ruvek-search-title");
    ASSERT_TRUE(title);
    EXPECT_EQ(*title, std::vector<std::string>{std::string(PROMPT)});
    // The results stand where the list was, not above all of it.
    auto list_while_found = texts(".ruvek-open-conversation");
    ASSERT_TRUE(list_while_found);
    EXPECT_TRUE(list_while_found->empty());

    ASSERT_TRUE(click(".ruvek-search-result"));
    auto opened = wait_until("the answer marked", [&]() -> Result<bool> {
        return TRY(attributes("[data-search-found]", "data-message-id")) == std::vector<std::string>{*message_id};
    });
    ASSERT_TRUE(opened) << opened.error();
    auto shown_title = one_text("#ruvek-conversation-title");
    ASSERT_TRUE(shown_title) << shown_title.error();
    EXPECT_EQ(*shown_title, PROMPT);
    screenshot("ruvek-search-opened");

    ASSERT_TRUE(keys("#ruvek-search-field", ESCAPE));
    auto cleared = wait_until("the search cleared", [&]() -> Result<bool> {
        auto value = TRY(driver().execute("return document.getElementById('ruvek-search-field').value;", json::array()));
        return TRY(texts(".ruvek-search-result")).empty() && value == "";
    });
    ASSERT_TRUE(cleared) << cleared.error();
    auto list_back = wait_until("the list back in its place", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-open-conversation")).size() == 2;
    });
    ASSERT_TRUE(list_back) << list_back.error();
    ASSERT_TRUE(keys("#ruvek-composer", CTRL_F));
    auto again = wait_until("the search field focused by Ctrl+F", [&]() { return focused("ruvek-search-field"); });
    ASSERT_TRUE(again) << again.error();

    // After a restart the same words find the same answer.
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(click("#nav-ruvek"));
    auto after = found_answer("käse", "Käsestube");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, *message_id);
}

}  // namespace ruvek_search_window_test
}  // namespace talix::e2e
