// The chat's layout in the real window, with an answer shown (its head row:
// how it ended, Copy, Read aloud, Regenerate and its model) and the model
// picker's "Model saved.": nothing of the chat scrolls sideways from the
// window's smallest size (1000×720) up at the zooms Ctrl+plus reaches, and
// at 1024×768 and at 1280×800 zoomed to 110% the conversation keeps most of
// the window's height. The provider is the loopback OpenAI API stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace ruvek_chat_layout_test {

using json = nlohmann::json;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-ruvek-layout-key";
constexpr std::string_view PROMPT = "Plan the allotment's spring work";
constexpr std::string_view REPLY =
    "Start with the beds by the shed: dig in compost, then sow broad beans and early peas along the fence.";

// The chat's boxes that must not be wider inside than they show, each with
// the element that reaches furthest right when one is; and the heights the
// conversation shares the window with.
constexpr const char* MEASURE = R"(
    const faults = [];
    for (const css of ['.frame-main', '.ruvek-chat', '.ruvek-chat-side', '.ruvek-chat-main', '.ruvek-chat-scroll',
                       '.ruvek-composer', '.ruvek-model-picker']) {
      const box = document.querySelector(css);
      if (box === null) { faults.push(css + ' is not shown'); continue; }
      if (box.scrollWidth <= box.clientWidth + 1) continue;
      let widest = null;
      for (const e of box.querySelectorAll('*')) {
        const r = e.getBoundingClientRect();
        if (r.width > 0 && (widest === null || r.right > widest.right))
          widest = {right: Math.round(r.right), what: e.tagName + '.' + e.className};
      }
      faults.push(css + ': ' + box.scrollWidth + ' of ' + box.clientWidth + ', widest ' + JSON.stringify(widest));
    }
    const scroll = document.querySelector('.ruvek-chat-scroll');
    // What stands above and below the conversation, for a failure's message.
    const main = document.querySelector('.ruvek-chat-main');
    const parts = main === null ? [] : [...main.children].map((e) => e.className + ' ' + Math.round(e.getBoundingClientRect().height));
    const chat = document.querySelector('.ruvek-chat');
    return {faults, width: window.innerWidth, height: window.innerHeight, parts,
            chatTop: chat === null ? 0 : Math.round(chat.getBoundingClientRect().top),
            transcript: scroll === null ? 0 : scroll.getBoundingClientRect().height};
)";

class RuvekChatLayoutTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins({.serve = [](talix::test::HttpExchange& exchange) {
            json body;
            if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini", "gpt-4.1-mini"}, body)) return;
            openai_standin::stream_answer(exchange, REPLY);
        }}));
    }

    // The window at `width`×`height` and `zoom`, once the page is laid out
    // at that size: its width in page pixels is the window's over the zoom,
    // and two looks in a row measure the same.
    Result<json> measured_at(int width, int height, double zoom) {
        TRY(driver().set_window_size(width, height));
        TRY(invoke("shell:window.set_zoom", {{"level", zoom}}));
        json last;
        json held;
        TRY(wait_until("the page laid out at the size", [&]() -> Result<bool> {
            json now = TRY(driver().execute(MEASURE, json::array()));
            const bool sized = std::abs(now.value("width", 0.0) * zoom - width) <= 2.0 * zoom + 1.0;
            const bool still = now == last;
            last = now;
            if (sized && still) held = now;
            return sized && still;
        }));
        return held;
    }

    talix::test::ScopedEnv m_env;
};

// Regression: at 1024×768, and at 1280 zoomed to 110%, the conversation
// scrolled sideways (an answer's head row did not wrap) and was about 270 px
// tall under the title, the model picker and "Model saved.".
TEST_F(RuvekChatLayoutTest, NoPartOfTheChatScrollsSidewaysAndTheConversationKeepsMostOfTheHeight) {
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(type("#ruvek-composer", PROMPT));
    ASSERT_TRUE(click("#ruvek-send"));
    auto answered = wait_until("the answer with its head row", [&]() -> Result<bool> {
        return !TRY(texts(".ruvek-message-assistant .ruvek-regenerate-start")).empty() &&
               !TRY(texts(".ruvek-message-assistant .ruvek-message-copy")).empty();
    });
    ASSERT_TRUE(answered) << failure(answered.error());
    // How the answer ended stands in its head row too.
    auto ended = wait_until("how the answer ended", [&]() -> Result<bool> {
        auto facts = TRY(texts(".ruvek-message-assistant .ruvek-answer-facts"));
        return facts.size() == 1 && facts[0].starts_with("Finished");
    });
    ASSERT_TRUE(ended) << failure(ended.error());
    // Another model chosen, as a person does in the picker: "Model saved." shows under it.
    auto chosen = driver().execute(
        "const s = document.getElementById('ruvek-chat-model');"
        "const other = [...s.options].find((o) => o.value !== s.value && o.value === 'gpt-4.1-mini');"
        "if (!other) return false;"
        "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, other.value);"
        "s.dispatchEvent(new Event('change', {bubbles: true}));"
        "return true;",
        json::array());
    ASSERT_TRUE(chosen) << failure(chosen.error());
    ASSERT_EQ(*chosen, true);
    auto saved = one_text("#ruvek-chat-model-done");
    ASSERT_TRUE(saved) << failure(saved.error());
    EXPECT_EQ(*saved, "Model saved.");

    struct Case {
        int width;
        int height;
        double zoom;
        double least_share;  // of the window's height the conversation keeps; 0 when not asked
    };
    // The zooms go up to the largest Ctrl+plus reaches (3); past about 150%
    // the window is narrower than a phone and the list goes above the
    // conversation, whose share is then not asked.
    const std::vector<Case> cases = {
        {1024, 768, 1.0, 0.5}, {1280, 800, 1.1, 0.5}, {1000, 720, 1.0, 0.45}, {1000, 720, 1.25, 0.0},
        {1000, 720, 1.5, 0.0}, {1000, 720, 2.0, 0.0}, {1000, 720, 3.0, 0.0},   {2560, 1440, 1.0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.zoom));
        auto measured = measured_at(c.width, c.height, c.zoom);
        ASSERT_TRUE(measured) << failure(measured.error());
        EXPECT_EQ((*measured)["faults"], json::array()) << measured->dump();
        if (c.least_share > 0.0)
            EXPECT_GE((*measured)["transcript"].get<double>(), c.least_share * (*measured)["height"].get<double>())
                << measured->dump();
    }
    auto reset = invoke("shell:window.set_zoom", {{"level", 1.0}});
    ASSERT_TRUE(reset) << failure(reset.error());
}

}  // namespace ruvek_chat_layout_test
}  // namespace talix::e2e
