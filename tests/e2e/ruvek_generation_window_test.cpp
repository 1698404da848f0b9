// Answer settings in the real window at 1280×800: the account's defaults
// in Ruvek's settings (a refused temperature keeps its sentence beside the
// field and saves nothing; the provider's note beside a field its model
// does not take), a conversation's own values in the panel of its header,
// and a sent message whose request to the provider carries the
// conversation's values over the defaults, in the OpenAI API's own field
// names. After a restart both are as they were left. The provider is the
// loopback OpenAI API stand-in, which keeps each chat request's body.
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
#include "support/scoped_env.h"

namespace talix::e2e {
namespace ruvek_generation_window_test {

using json = nlohmann::json;
using keys::SELECT_ALL;
using openai_standin::chunk;
using openai_standin::stream_end;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-ruvek-generation-key";
constexpr std::string_view PROMPT = "Name three rivers.";
constexpr std::string_view ANSWER = "The Tagus, the Douro and the Minho.";
// A model that takes temperature and top-p, and one of the reasoning models
// that take neither.
constexpr std::string_view SAMPLED_MODEL = "gpt-4.1-mini";
constexpr std::string_view REASONING_MODEL = "gpt-5.4-mini";

class RuvekGenerationWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            open_with_standins({.serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }}));
    }

    // A short streamed answer to every chat request, whose body is kept.
    void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {std::string(REASONING_MODEL), std::string(SAMPLED_MODEL)},
                                                   body))
            return;
        {
            std::lock_guard lock(m_mutex);
            m_bodies.push_back(body);
        }
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        exchange.send_chunk(chunk({{"role", "assistant"}, {"content", std::string(ANSWER)}}, nullptr));
        exchange.send_chunk(chunk(json::object(), "stop"));
        exchange.send_chunk(stream_end());
        exchange.end_chunked();
    }

    std::vector<json> bodies() {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }

    // Selects the field's text, then types over it.
    Result<void> replace_text(std::string_view css, std::string_view text) {
        auto found = TRY(element(css));
        TRY(driver().send_keys(found, SELECT_ALL));
        return driver().send_keys(found, text);
    }
    // Each field holding its value, as the page shows them.
    Result<void> values_are(const std::vector<std::pair<std::string, std::string>>& wanted) {
        for (const auto& [css, value] : wanted) {
            TRY(wait_until(css + " holding \"" + value + "\"",
                           [&]() -> Result<bool> { return TRY(value_of(css)) == value; }));
        }
        return {};
    }
    // The signed-in account's window at 1280×800 with the stand-in's OpenAI
    // key saved and proven.
    Result<void> open_signed_in_window() {
        TRY(sign_in_test_account(*m_harness, m_env));
        TRY(m_harness->close_session(BINARY, WAIT));
        if (auto bound = open_window(); !bound) return fail(bound.error() + "\nlog: " + m_harness->log_tail());
        TRY(driver().set_window_size(1280, 800));
        if (auto set_up = set_up_openai_key(API_KEY); !set_up)
            return fail(set_up.error() + "\nlog: " + m_harness->log_tail());
        return {};
    }
    Result<void> no_element(std::string_view css) {
        return wait_until(std::string(css) + " gone", [&]() -> Result<bool> { return TRY(texts(css)).empty(); });
    }
    Result<void> open_settings() {
        TRY(click("#nav-ruvek"));
        TRY(click("#ruvek-section-settings"));
        return settle({"#ruvek-settings-temperature", "#ruvek-settings-model option[value=\"" +
                                                          std::string(SAMPLED_MODEL) + "\"]"});
    }
    Result<void> open_panel_of(const std::string& title) {
        TRY(click("#nav-ruvek"));
        TRY(click("#ruvek-section-conversations"));
        TRY(wait_until("the conversation listed", [&]() -> Result<bool> {
            return TRY(texts(".ruvek-open-conversation")) == std::vector<std::string>{title};
        }));
        TRY(click(".ruvek-open-conversation"));
        TRY(wait_until("the conversation open", [&]() -> Result<bool> {
            return TRY(texts("#ruvek-conversation-title")) == std::vector<std::string>{title};
        }));
        TRY(click("#ruvek-title-generation"));
        return settle({"#ruvek-generation-panel"});
    }

    talix::test::ScopedEnv m_env;
    std::mutex m_mutex;
    std::vector<json> m_bodies;
};

TEST_F(RuvekGenerationWindowTest, DefaultsAndAConversationsOwnValuesReachTheProviderAndOutliveARestart) {
    auto opened_window = open_signed_in_window();
    ASSERT_TRUE(opened_window) << opened_window.error();

    // The account's defaults. The reasoning model takes no temperature,
    // and the field says so until a model that does is saved.
    auto opened = open_settings();
    ASSERT_TRUE(opened) << opened.error();
    auto note = one_text("#ruvek-settings-temperature-note");
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ(*note, "This OpenAI reasoning model takes no temperature; it is not sent.");
    ASSERT_TRUE(click("#ruvek-settings-model option[value=\"" + std::string(SAMPLED_MODEL) + "\"]"));
    ASSERT_TRUE(type("#ruvek-settings-temperature", "5"));
    ASSERT_TRUE(type("#ruvek-settings-maxOutputTokens", "300"));
    ASSERT_TRUE(click("#ruvek-settings-save"));
    auto refused = one_text("#ruvek-settings-temperature-error");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, "Ruvek temperature must be a number between 0 and 2");
    // Nothing was saved, and what was typed is still there.
    auto unsaved = invoke("read_ruvek_runtime_snapshot", json::object());
    ASSERT_TRUE(unsaved) << unsaved.error();
    EXPECT_EQ((*unsaved)["settings"]["temperature"], nullptr);
    EXPECT_EQ((*unsaved)["settings"]["maxOutputTokens"], nullptr);
    EXPECT_NE((*unsaved)["settings"]["model"], SAMPLED_MODEL);
    EXPECT_EQ(value_of("#ruvek-settings-maxOutputTokens").value_or(""), "300");
    ASSERT_TRUE(replace_text("#ruvek-settings-temperature", "0.8"));
    ASSERT_TRUE(no_element("#ruvek-settings-temperature-error"));
    ASSERT_TRUE(click("#ruvek-settings-save"));
    auto saved = one_text("#ruvek-settings-done");
    ASSERT_TRUE(saved) << saved.error() << "\nlog: " << m_harness->log_tail();
    auto no_note = no_element("#ruvek-settings-temperature-note");
    ASSERT_TRUE(no_note) << no_note.error();

    // A conversation with values of its own; its length stays empty and
    // follows the account's.
    ASSERT_TRUE(click("#ruvek-section-conversations"));
    ASSERT_TRUE(type("#ruvek-new-title", "Rivers"));
    ASSERT_TRUE(click("#ruvek-new-conversation-create"));
    auto panel = open_panel_of("Rivers");
    ASSERT_TRUE(panel) << panel.error();
    auto placeholder = attributes("#ruvek-generation-maxOutputTokens", "placeholder");
    ASSERT_TRUE(placeholder) << placeholder.error();
    EXPECT_EQ(*placeholder, std::vector<std::string>{"the default (300)"});
    ASSERT_TRUE(type("#ruvek-generation-temperature", "0.25"));
    ASSERT_TRUE(type("#ruvek-generation-topP", "0.6"));
    ASSERT_TRUE(click("#ruvek-generation-save"));
    auto kept = one_text("#ruvek-generation-done");
    ASSERT_TRUE(kept) << kept.error() << "\nlog: " << m_harness->log_tail();
    EXPECT_EQ(*kept, "Saved for this conversation.");

    ASSERT_TRUE(type("#ruvek-composer", PROMPT));
    ASSERT_TRUE(click("#ruvek-send"));
    auto answered = wait_until("the answer shown", [&]() -> Result<bool> {
        for (const auto& shown : TRY(texts(".ruvek-message-assistant .ruvek-message-content")))
            if (shown.find(ANSWER) != std::string::npos) return true;
        return false;
    });
    ASSERT_TRUE(answered) << answered.error() << "\nlog: " << m_harness->log_tail();
    const std::vector<json> sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    const json& body = sent[0];
    EXPECT_EQ(body["model"], SAMPLED_MODEL);
    EXPECT_EQ(body["temperature"], 0.25) << body.dump();
    EXPECT_EQ(body["top_p"], 0.6) << body.dump();
    EXPECT_EQ(body["max_completion_tokens"], 300) << body.dump();
    EXPECT_FALSE(body.contains("max_tokens")) << body.dump();
    screenshot("ruvek-generation-panel");

    // After a restart the defaults and the conversation's own are there.
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(driver().set_window_size(1280, 800));
    auto again = open_panel_of("Rivers");
    ASSERT_TRUE(again) << again.error();
    auto own = values_are({{"#ruvek-generation-temperature", "0.25"},
                           {"#ruvek-generation-topP", "0.6"},
                           {"#ruvek-generation-maxOutputTokens", ""}});
    EXPECT_TRUE(own) << own.error();
    auto settings = open_settings();
    ASSERT_TRUE(settings) << settings.error();
    auto defaults = values_are({{"#ruvek-settings-temperature", "0.8"},
                                {"#ruvek-settings-topP", ""},
                                {"#ruvek-settings-maxOutputTokens", "300"}});
    EXPECT_TRUE(defaults) << defaults.error();
}

}  // namespace ruvek_generation_window_test
}  // namespace talix::e2e
