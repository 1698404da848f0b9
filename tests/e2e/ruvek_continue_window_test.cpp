// Continue in the real window at 1280×800: an answer stopped while a slow
// loopback OpenAI API stand-in writes it shows Continue; pressed, a new run
// sends the conversation with the stopped words as the assistant's last
// message, and the answer grows by what the model writes next, one answer
// in the transcript with nothing left to continue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace ruvek_continue_window_test {

using json = nlohmann::json;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-ruvek-continue-key";
constexpr std::string_view PROMPT = "When does the tide turn?";
constexpr std::string_view HEAD = "The tide turns";
constexpr std::string_view REST = " at six, by the harbour clock.";

class RuvekContinueWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            open_with_standins({.serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }}));
    }
    void TearDown() override {
        m_release = true;
        StandinWindowTest::TearDown();
    }

    // The first run: the answer's first words, then the stream held open
    // until the program closes it. A later one: the rest, whole.
    void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini", "gpt-4.1-mini"}, body)) return;
        std::size_t serial = 0;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(body);
            serial = m_requests.size();
        }
        if (serial > 1) return openai_standin::stream_answer(exchange, REST);
        if (openai_standin::stream_head_and_hold(exchange, HEAD, m_release)) m_stream_closed = true;
    }

    // The last two messages of the `n`th request (from 1), as role:content.
    std::vector<std::string> request_tail(std::size_t n) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        if (m_requests.size() < n) return out;
        for (const auto& m : m_requests[n - 1].value("messages", json::array())) {
            const std::string content = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
            out.push_back(m.value("role", "") + ":" + content);
        }
        if (out.size() > 2) out.erase(out.begin(), out.end() - 2);
        return out;
    }

    Result<void> keys(std::string_view css, std::string_view text) {
        auto found = TRY(element(css));
        return driver().send_keys(found, text);
    }

    talix::test::ScopedEnv m_env;
    std::mutex m_mutex;
    std::vector<json> m_requests;
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_stream_closed{false};
};

TEST_F(RuvekContinueWindowTest, AStoppedAnswerContinuesWhereItStoppedAsOneAnswer) {
    auto opened = open_signed_in_with_openai_key(m_env, BINARY, API_KEY);
    ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(keys("#ruvek-composer", PROMPT));
    ASSERT_TRUE(click("#ruvek-send"));
    auto streaming = wait_until("the answer streaming", [&]() -> Result<bool> {
        auto shown = TRY(texts(".ruvek-run-stream"));
        return shown.size() == 1 && shown[0].starts_with(HEAD);
    });
    ASSERT_TRUE(streaming) << streaming.error() << "\nlog: " << m_harness->log_tail();

    // Stop: the words written so far stay as the answer, with Continue beside it.
    ASSERT_TRUE(click("#ruvek-stop"));
    auto stopped = wait_until("the provider stream closed", [&]() -> Result<bool> { return m_stream_closed.load(); });
    ASSERT_TRUE(stopped) << stopped.error();
    auto offered = wait_until("Continue beside the stopped answer", [&]() -> Result<bool> {
        return TRY(texts(".ruvek-run-stream")).empty() && TRY(texts(".ruvek-message-assistant .ruvek-continue-start")).size() == 1;
    });
    ASSERT_TRUE(offered) << offered.error() << "\nlog: " << m_harness->log_tail();
    auto kept = texts(".ruvek-message-assistant .ruvek-message-content");
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front(), HEAD);

    // Continue: the answer grows by what the model writes next.
    ASSERT_TRUE(click(".ruvek-message-assistant .ruvek-continue-start"));
    const std::string whole = std::string(HEAD) + std::string(REST);
    auto grown = wait_until("the answer grown", [&]() -> Result<bool> {
        const auto answers = TRY(texts(".ruvek-message-assistant .ruvek-message-content"));
        return answers.size() == 1 && answers[0] == whole && TRY(texts(".ruvek-run-stream")).empty();
    });
    ASSERT_TRUE(grown) << grown.error() << "\nlog: " << m_harness->log_tail();
    auto rows = texts(".ruvek-messages > li .ruvek-message-content");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<std::string>{std::string(PROMPT), whole}));
    auto left = texts(".ruvek-continue-start");
    ASSERT_TRUE(left) << left.error();
    EXPECT_TRUE(left->empty());
    // The second run sent the stopped words as the assistant's last message,
    // then the request to carry on.
    const std::vector<std::string> tail = request_tail(2);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0], "assistant:" + std::string(HEAD));
    EXPECT_NE(tail[1].find("Continue it from exactly where it stopped"), std::string::npos) << tail[1];
}

}  // namespace ruvek_continue_window_test
}  // namespace talix::e2e
