// Managing Ruvek conversations in the real window at 1280×800: renaming from
// the list and from the open conversation's title (Enter saves, Escape
// cancels, a refused title keeps the field with its sentence), a change made
// through the core by another caller showing at once, deleting the open
// conversation while its answer is still streaming (the reply is stopped,
// the next conversation opens), Ctrl+N, and after a restart the list as it
// was left; what is typed and not sent stays with its conversation, across
// switches and a restart, and goes once sent. The provider is the loopback OpenAI API stand-in, whose stream
// stays open until the program lets go of it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/webdriver_keys.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace ruvek_conversations_window_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using keys::SELECT_ALL;
using keys::CTRL_N;
using keys::ENTER;
using keys::ESCAPE;
using openai_standin::chunk;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-ruvek-conversations-key";
constexpr std::string_view PROMPT = "Draft a long letter to the council.";
constexpr std::string_view ANSWER_HEAD = "Dear council,";
constexpr std::string_view ANSWER_MORE = " we write about the lights on Mill Street, which have been out since the spring.";

class RuvekConversationsWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            open_with_standins({.serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }}));
    }
    void TearDown() override {
        m_release = true;
        StandinWindowTest::TearDown();
    }

    // A run's answer: its first words, then the stream held open (a comment
    // line now and then) until the program closes it or the test ends.
    void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini", "gpt-4.1-mini"}, body)) return;
        ++m_streams;
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        exchange.send_chunk(chunk({{"role", "assistant"}, {"content", std::string(ANSWER_HEAD)}}, nullptr));
        // More words after a moment: the run passes text on once what
        // follows shows it whole.
        if (!exchange.pause(300ms)) return;
        exchange.send_chunk(chunk({{"content", std::string(ANSWER_MORE)}}, nullptr));
        while (!m_release.load()) {
            if (!exchange.pause(50ms)) return;
            if (!exchange.send_chunk(": still writing\n\n")) {
                m_stream_closed = true;
                return;
            }
        }
    }

    // The list's row of a conversation.
    static std::string row(const std::string& id) {
        return ".ruvek-conversation-list li[data-conversation-id=\"" + id + "\"]";
    }
    Result<std::vector<std::string>> listed() { return texts(".ruvek-open-conversation"); }
    Result<void> list_is(const std::vector<std::string>& titles) {
        return wait_until("the list " + json(titles).dump(), [&]() -> Result<bool> { return TRY(listed()) == titles; });
    }
    Result<void> open_title_is(const std::string& title) {
        return wait_until("the open conversation " + title, [&]() -> Result<bool> {
            auto shown = TRY(texts("#ruvek-conversation-title"));
            return shown.size() == 1 && shown[0] == title;
        });
    }
    Result<void> keys(std::string_view css, std::string_view text) {
        auto found = TRY(element(css));
        return driver().send_keys(found, text);
    }
    // Selects the field's text, then types over it.
    Result<void> replace_text(std::string_view css, const std::string& text) {
        TRY(keys(css, SELECT_ALL));
        return keys(css, text);
    }
    // The composer's text as the page holds it.
    Result<std::string> composer_text() {
        auto value = TRY(driver().execute("return document.querySelector('#ruvek-composer')?.value ?? null;", json::array()));
        if (!value.is_string()) return fail("the page shows no composer");
        return value.get<std::string>();
    }
    Result<void> composer_is(const std::string& text) {
        return wait_until("the composer holding \"" + text + "\"", [&]() -> Result<bool> { return TRY(composer_text()) == text; });
    }
    // Signed in, "Recipes" and then "Tax return" made, the chat shown with both.
    void open_with_two_conversations(std::string& recipes, std::string& taxes) {
        auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
        ASSERT_TRUE(opened) << opened.error();
        auto made_recipes = created("Recipes");
        auto made_taxes = created("Tax return");
        ASSERT_TRUE(made_recipes && made_taxes);
        recipes = *made_recipes;
        taxes = *made_taxes;
        ASSERT_TRUE(click("#nav-ruvek"));
        auto listed_both = list_is({"Tax return", "Recipes"});
        ASSERT_TRUE(listed_both) << listed_both.error();
    }
    Result<std::string> created(std::string_view title) {
        auto made = TRY(invoke("create_ruvek_conversation", {{"input", {{"title", title}}}}));
        return made["conversationId"].get<std::string>();
    }

    talix::test::ScopedEnv m_env;
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_stream_closed{false};
    std::atomic<int> m_streams{0};
};

TEST_F(RuvekConversationsWindowTest, RenameDeleteAndANewConversationThroughTheWindow) {
    std::string recipes, taxes;
    ASSERT_NO_FATAL_FAILURE(open_with_two_conversations(recipes, taxes));

    // Rename from the list: Escape leaves it as it was, Enter saves.
    ASSERT_TRUE(click(row(recipes) + " .ruvek-list-rename"));
    ASSERT_TRUE(replace_text("#ruvek-list-rename-field", "Not saved" + std::string(ESCAPE)));
    auto cancelled = wait_until("the field gone", [&]() -> Result<bool> {
        return TRY(texts("#ruvek-list-rename-field")).empty();
    });
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(listed().value_or(std::vector<std::string>{}), (std::vector<std::string>{"Tax return", "Recipes"}));
    ASSERT_TRUE(click(row(recipes) + " .ruvek-list-rename"));
    ASSERT_TRUE(replace_text("#ruvek-list-rename-field", "  Family recipes " + std::string(ENTER)));
    auto renamed = list_is({"Tax return", "Family recipes"});
    ASSERT_TRUE(renamed) << renamed.error();

    // Rename from the open conversation's title; a blank title is refused
    // with its sentence and the field stays for another try.
    ASSERT_TRUE(click(row(taxes) + " .ruvek-open-conversation"));
    ASSERT_TRUE(open_title_is("Tax return"));
    ASSERT_TRUE(click("#ruvek-title-rename"));
    ASSERT_TRUE(replace_text("#ruvek-title-rename-field", "   " + std::string(ENTER)));
    auto refused = one_text("#ruvek-title-rename-error");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, "Conversation title is required");
    ASSERT_TRUE(replace_text("#ruvek-title-rename-field", "Taxes 2026" + std::string(ENTER)));
    auto retitled = open_title_is("Taxes 2026");
    ASSERT_TRUE(retitled) << retitled.error();
    ASSERT_TRUE(list_is({"Taxes 2026", "Family recipes"}));

    // A rename made elsewhere (another window calls the same command) shows
    // here at once, through the core's change event.
    ASSERT_TRUE(invoke("rename_ruvek_conversation", {{"input", {{"conversationId", taxes}, {"title", "Taxes, filed"}}}}));
    auto followed = open_title_is("Taxes, filed");
    ASSERT_TRUE(followed) << followed.error();
    ASSERT_TRUE(list_is({"Taxes, filed", "Family recipes"}));

    // Ctrl+N: nothing open, the composer ready for a new conversation.
    ASSERT_TRUE(keys("#ruvek-composer", CTRL_N));
    auto fresh = wait_until("a new conversation", [&]() -> Result<bool> {
        return TRY(texts("#ruvek-conversation-title")).empty() &&
               TRY(texts("label[for=\"ruvek-composer\"]")) ==
                   std::vector<std::string>{"Message (starts a new conversation)"};
    });
    ASSERT_TRUE(fresh) << fresh.error();

    // A new conversation whose answer is still being written is deleted
    // from its title: the reply is stopped and the next conversation opens.
    ASSERT_TRUE(keys("#ruvek-composer", PROMPT));
    ASSERT_TRUE(click("#ruvek-send"));
    auto streaming = wait_until("the answer streaming", [&]() -> Result<bool> {
        auto shown = TRY(texts(".ruvek-run-stream"));
        return shown.size() == 1 && shown[0].starts_with(ANSWER_HEAD);
    });
    ASSERT_TRUE(streaming) << streaming.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(open_title_is(std::string(PROMPT)));
    ASSERT_TRUE(click("#ruvek-title-delete"));
    auto question = one_text(".ruvek-delete-question");
    ASSERT_TRUE(question) << question.error();
    EXPECT_EQ(*question, "Delete “" + std::string(PROMPT) + "”?");
    auto told = one_text(".ruvek-delete-text");
    ASSERT_TRUE(told) << told.error();
    EXPECT_NE(told->find("messages, runs, tool calls, approvals and receipts"), std::string::npos) << *told;
    EXPECT_NE(told->find("stay in Memory"), std::string::npos) << *told;
    ASSERT_TRUE(click(".ruvek-delete-confirm-button"));
    auto next = open_title_is("Taxes, filed");
    ASSERT_TRUE(next) << next.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(list_is({"Taxes, filed", "Family recipes"}));
    auto stopped = wait_until("the provider stream closed", [&]() -> Result<bool> { return m_stream_closed.load(); });
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(m_streams.load(), 1);

    // Deleting from the list, after Cancel once.
    ASSERT_TRUE(click(row(recipes) + " .ruvek-list-delete"));
    ASSERT_TRUE(click(".ruvek-delete-cancel"));
    ASSERT_TRUE(list_is({"Taxes, filed", "Family recipes"}));
    ASSERT_TRUE(click(row(recipes) + " .ruvek-list-delete"));
    ASSERT_TRUE(click(".ruvek-delete-confirm-button"));
    ASSERT_TRUE(list_is({"Taxes, filed"}));
    ASSERT_TRUE(open_title_is("Taxes, filed"));
    screenshot("ruvek-conversations-after-delete");

    // After a restart the list is as it was left.
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(click("#nav-ruvek"));
    auto kept = list_is({"Taxes, filed"});
    ASSERT_TRUE(kept) << kept.error();
    auto gone = invoke("read_ruvek_conversation", {{"conversationId", recipes}});
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("Unable to load Ruvek conversation"), std::string::npos) << gone.error();
}

TEST_F(RuvekConversationsWindowTest, WhatIsTypedStaysWithItsConversationAcrossSwitchesAndARestart) {
    std::string recipes, taxes;
    ASSERT_NO_FATAL_FAILURE(open_with_two_conversations(recipes, taxes));

    const std::string about_taxes = "Which receipts do I keep for the deduction";
    const std::string about_recipes = "A soup with leeks and";
    ASSERT_TRUE(click(row(taxes) + " .ruvek-open-conversation"));
    ASSERT_TRUE(open_title_is("Tax return"));
    ASSERT_TRUE(keys("#ruvek-composer", about_taxes));
    // Straight to the other conversation, before the composer's pause: the
    // text is kept at the switch.
    ASSERT_TRUE(click(row(recipes) + " .ruvek-open-conversation"));
    ASSERT_TRUE(open_title_is("Recipes"));
    auto empty = composer_is("");
    ASSERT_TRUE(empty) << empty.error();
    ASSERT_TRUE(keys("#ruvek-composer", about_recipes));
    ASSERT_TRUE(click(row(taxes) + " .ruvek-open-conversation"));
    auto back = composer_is(about_taxes);
    ASSERT_TRUE(back) << back.error();

    // After a restart each conversation shows its own again.
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(open_title_is("Tax return"));
    auto kept = composer_is(about_taxes);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(click(row(recipes) + " .ruvek-open-conversation"));
    auto kept_too = composer_is(about_recipes);
    ASSERT_TRUE(kept_too) << kept_too.error();

    // Sent, the draft goes: the conversation opens with an empty composer.
    ASSERT_TRUE(keys("#ruvek-composer", std::string(ENTER)));
    auto streaming = wait_until("the answer streaming", [&]() -> Result<bool> {
        return !TRY(texts(".ruvek-run-stream")).empty();
    });
    ASSERT_TRUE(streaming) << streaming.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(composer_is(""));
    auto drafts = wait_until("the sent draft dropped", [&]() -> Result<bool> {
        auto read = TRY(invoke("read_ruvek_draft", {{"conversationId", recipes}}));
        return read["content"] == "";
    });
    ASSERT_TRUE(drafts) << drafts.error();
    auto other = invoke("read_ruvek_draft", {{"conversationId", taxes}});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ((*other)["content"], about_taxes);
}

}  // namespace ruvek_conversations_window_test
}  // namespace talix::e2e
