// Editing a sent message and regenerating an answer in the real window at
// 1280×800: Edit opens the text in place and Enter sends it, Up in an empty
// composer edits the last message, "2 of 3" with its arrows moves between
// versions, Regenerate asks again, and after a restart the version shown is
// the one left shown; an edit whose message another caller edits meanwhile
// keeps its text and is sent as a new message. Each run's request reaches the loopback OpenAI API
// stand-in, which answers with the question it was sent, so what the window
// shows is what the provider was sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/webdriver_keys.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace ruvek_versions_window_test {

using json = nlohmann::json;
using keys::SELECT_ALL;
using keys::ENTER;
using keys::ARROW_UP;
using openai_standin::chunk;
using openai_standin::stream_end;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-ruvek-versions-key";

class RuvekVersionsWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            open_with_standins({.serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }}));
    }

    // Each run is answered "Answer <n> to <its last question>", streamed whole.
    void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini", "gpt-4.1-mini"}, body)) return;
        std::string question;
        std::vector<std::string> line;
        for (const auto& message : body.value("messages", json::array())) {
            if (!message.is_object() || !message.contains("content") || !message["content"].is_string()) continue;
            const std::string role = message.value("role", "");
            if (role == "user") question = message["content"].get<std::string>();
            if (role == "user" || role == "assistant") line.push_back(role + ":" + message["content"].get<std::string>());
        }
        std::string reply;
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
            reply = "Answer " + std::to_string(m_lines.size()) + " to " + question;
        }
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        exchange.send_chunk(chunk({{"role", "assistant"}, {"content", reply}}, nullptr));
        exchange.send_chunk(chunk(json::object(), "stop"));
        exchange.send_chunk(stream_end());
        exchange.end_chunked();
    }

    // What each run sent, as role:content.
    std::vector<std::vector<std::string>> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    Result<void> keys(std::string_view css, std::string_view text) {
        auto found = TRY(element(css));
        return driver().send_keys(found, text);
    }
    // The conversation as shown: each message's text, "[i of n]" after one
    // with versions.
    Result<std::vector<std::string>> shown() {
        const std::vector<std::string> ids = TRY(attributes(".ruvek-messages > li", "data-message-id"));
        std::vector<std::string> out;
        for (const std::string& id : ids) {
            const std::string at = ".ruvek-messages > li[data-message-id=\"" + id + "\"]";
            const std::vector<std::string> content = TRY(texts(at + " .ruvek-message-content"));
            const std::vector<std::string> place = TRY(texts(at + " .ruvek-version-place"));
            std::string line = content.empty() ? std::string("(editing)") : content[0];
            if (!place.empty()) line += " [" + place[0] + "]";
            out.push_back(std::move(line));
        }
        return out;
    }
    Result<void> shows(const std::vector<std::string>& expected) {
        return wait_until("the conversation " + json(expected).dump(), [&]() -> Result<bool> {
            // A control is clicked once the run has ended and the page is still.
            return TRY(shown()) == expected && TRY(texts(".ruvek-run-live")).empty();
        });
    }
    Result<void> edit_last_question(std::string_view how, const std::string& text) {
        if (how == "up") TRY(keys("#ruvek-composer", ARROW_UP));
        else TRY(click(".ruvek-message-user .ruvek-message-edit"));
        TRY(wait_until("the editor open", [&]() -> Result<bool> { return !TRY(texts(".ruvek-edit-field")).empty(); }));
        TRY(keys(".ruvek-edit-field", SELECT_ALL));
        return keys(".ruvek-edit-field", text + std::string(ENTER));
    }

    talix::test::ScopedEnv m_env;
    std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_lines;
};

TEST_F(RuvekVersionsWindowTest, EditRegenerateAndTheArrowsThroughTheWindowAndAfterARestart) {
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    auto made = invoke("create_ruvek_conversation", {{"input", {{"title", "Trip plans"}}}});
    ASSERT_TRUE(made) << made.error();
    const std::string row =
        ".ruvek-conversation-list li[data-conversation-id=\"" + (*made)["conversationId"].get<std::string>() +
        "\"] .ruvek-open-conversation";

    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click(row));
    ASSERT_TRUE(keys("#ruvek-composer", "Plan a trip"));
    ASSERT_TRUE(click("#ruvek-send"));
    auto answered = shows({"Plan a trip", "Answer 1 to Plan a trip"});
    ASSERT_TRUE(answered) << answered.error() << "\nlog: " << m_harness->log_tail();

    // Edit opens the text in place; Enter sends it as the second version.
    auto edited = edit_last_question("click", "Plan a short trip");
    ASSERT_TRUE(edited) << edited.error();
    auto second = shows({"Plan a short trip [2 of 2]", "Answer 2 to Plan a short trip"});
    ASSERT_TRUE(second) << second.error() << "\nlog: " << m_harness->log_tail();
    // Up in the empty composer edits the last message.
    auto upped = edit_last_question("up", "Plan a weekend away");
    ASSERT_TRUE(upped) << upped.error();
    auto third = shows({"Plan a weekend away [3 of 3]", "Answer 3 to Plan a weekend away"});
    ASSERT_TRUE(third) << third.error();

    // The arrows: back to the second version, as it was left.
    ASSERT_TRUE(click(".ruvek-message-user .ruvek-version-previous"));
    auto back = shows({"Plan a short trip [2 of 3]", "Answer 2 to Plan a short trip"});
    ASSERT_TRUE(back) << back.error();
    screenshot("ruvek-versions-two-of-three");

    // Regenerate: the same question asked again, nothing of the other versions sent.
    ASSERT_TRUE(click(".ruvek-message-assistant .ruvek-regenerate-start"));
    auto again = shows({"Plan a short trip [2 of 3]", "Answer 4 to Plan a short trip [2 of 2]"});
    ASSERT_TRUE(again) << again.error();
    const auto sent = lines();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1], (std::vector<std::string>{"user:Plan a short trip"}));
    EXPECT_EQ(sent[3], (std::vector<std::string>{"user:Plan a short trip"}));

    // The next turn continues from the versions shown.
    ASSERT_TRUE(keys("#ruvek-composer", "And by train?"));
    ASSERT_TRUE(click("#ruvek-send"));
    auto next = shows({"Plan a short trip [2 of 3]", "Answer 4 to Plan a short trip [2 of 2]", "And by train?",
                       "Answer 5 to And by train?"});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(lines().back(), (std::vector<std::string>{"user:Plan a short trip", "assistant:Answer 4 to Plan a short trip",
                                                        "user:And by train?"}));

    // After a restart the versions shown are the ones left shown.
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(driver().set_window_size(1280, 800));
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click(row));
    auto kept = shows({"Plan a short trip [2 of 3]", "Answer 4 to Plan a short trip [2 of 2]", "And by train?",
                       "Answer 5 to And by train?"});
    ASSERT_TRUE(kept) << kept.error();
    // And the arrows still move: the first answer of this version comes back.
    ASSERT_TRUE(click(".ruvek-message-assistant .ruvek-version-previous"));
    auto first_answer = shows({"Plan a short trip [2 of 3]", "Answer 2 to Plan a short trip [1 of 2]"});
    ASSERT_TRUE(first_answer) << first_answer.error();
}

// Regression: what was typed in an edit was lost when the message was
// edited elsewhere (another window, here another caller of the same
// command) and the line was read again under it.
TEST_F(RuvekVersionsWindowTest, AnEditKeepsItsTextWhenTheMessageIsEditedElsewhere) {
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    auto made = invoke("create_ruvek_conversation", {{"input", {{"title", "Trip plans"}}}});
    ASSERT_TRUE(made) << made.error();
    const std::string id = (*made)["conversationId"].get<std::string>();
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(click(".ruvek-conversation-list li[data-conversation-id=\"" + id + "\"] .ruvek-open-conversation"));
    ASSERT_TRUE(keys("#ruvek-composer", "Plan a trip"));
    ASSERT_TRUE(click("#ruvek-send"));
    auto answered = shows({"Plan a trip", "Answer 1 to Plan a trip"});
    ASSERT_TRUE(answered) << answered.error() << "\nlog: " << m_harness->log_tail();
    auto asked = attributes(".ruvek-message-user", "data-message-id");
    ASSERT_TRUE(asked && asked->size() == 1);

    const std::string typed = "Plan a trip by night train";
    ASSERT_TRUE(click(".ruvek-message-user .ruvek-message-edit"));
    ASSERT_TRUE(wait_until("the editor open", [&]() -> Result<bool> { return !TRY(texts(".ruvek-edit-field")).empty(); }));
    ASSERT_TRUE(keys(".ruvek-edit-field", SELECT_ALL));
    ASSERT_TRUE(keys(".ruvek-edit-field", typed));

    // Elsewhere the same message is edited while this edit is open.
    auto elsewhere = invoke("edit_ruvek_message", {{"input",
                                                    {{"conversationId", id},
                                                     {"messageId", (*asked)[0]},
                                                     {"content", "Plan a short trip"},
                                                     {"requestId", "ruvek-turn-6f1c2a3b-4d5e-4f60-8a7b-1c2d3e4f5a6b"}}}});
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    auto moved = shows({"Plan a short trip [2 of 2]", "Answer 2 to Plan a short trip"});
    ASSERT_TRUE(moved) << moved.error() << "\nlog: " << m_harness->log_tail();
    auto said = wait_until("the edit held with its note", [&]() -> Result<bool> {
        return TRY(texts("#ruvek-edit-stale-note")) ==
                   std::vector<std::string>{"The message you were editing has a newer version now."} &&
               TRY(value_of("#ruvek-edit-stale-field")) == typed;
    });
    ASSERT_TRUE(said) << said.error();
    screenshot("ruvek-edit-kept-under-a-newer-version");

    // Sent as a new message: it follows the line shown, and the note goes.
    ASSERT_TRUE(click("#ruvek-edit-stale-send"));
    auto sent = shows({"Plan a short trip [2 of 2]", "Answer 2 to Plan a short trip", typed, "Answer 3 to " + typed});
    ASSERT_TRUE(sent) << sent.error() << "\nlog: " << m_harness->log_tail();
    auto gone = wait_until("the note gone", [&]() -> Result<bool> { return TRY(texts("#ruvek-edit-stale")).empty(); });
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(lines().back(), (std::vector<std::string>{"user:Plan a short trip", "assistant:Answer 2 to Plan a short trip",
                                                        "user:" + typed}));
}

}  // namespace ruvek_versions_window_test
}  // namespace talix::e2e
