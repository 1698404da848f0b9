// Ruvek's memory end to end in the real window, for an account signed in
// the way sign-in leaves it. The provider is a loopback HTTPS stand-in for
// the OpenAI API (origin and CA through TALIX_OPENAI_API_URL and
// TALIX_OPENAI_API_CA_FILE) that answers the provider setup's live check and
// then streams a short answer to every run. The user tells Ruvek "Call me
// Sam" in the chat; the Memory area then lists the fact "Preferred name",
// the injection trace shows it selected, and suppressing it with a reason
// marks it suppressed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/openai_window_test.h"
#include "support/http_server.h"

namespace talix::e2e {
namespace ruvek_memory_test {

using json = nlohmann::json;

constexpr std::string_view API_KEY = "sk-e2e-ruvek-memory-key";
constexpr std::string_view ANSWER = "Hello, Sam.";
const std::string FACT_ROW = "tr[data-fact-key=\"preferred_name\"]";

using openai_standin::chunk;

class RuvekMemoryWindowTest : public OpenAiWindowTest {
protected:
    // The stand-in OpenAI API: the model list, the live check's plain
    // answer, and a streamed answer for each run request (kept for the test).
    void serve(talix::test::HttpExchange& exchange) override {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini"}, body)) return;
        {
            std::lock_guard lock(m_mutex);
            m_run_requests.push_back(body);
        }
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        exchange.send_chunk(chunk({{"role", "assistant"}, {"content", std::string(ANSWER)}}, nullptr));
        exchange.send_chunk(chunk(json::object(), "stop"));
        exchange.send_chunk(openai_standin::stream_end());
        exchange.end_chunked();
    }

    std::vector<json> run_requests() {
        std::lock_guard lock(m_mutex);
        return m_run_requests;
    }

    std::mutex m_mutex;
    std::vector<json> m_run_requests;
};

TEST_F(RuvekMemoryWindowTest, AStatedNameBecomesAFactThatTheOwnerSuppresses) {
    auto saved = invoke("save_provider_setup",
                        {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", std::string(API_KEY)}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    auto verified = invoke("verify_ruvek_provider", json::object());
    ASSERT_TRUE(verified) << failure(verified.error());
    ASSERT_EQ(verified->value("ok", false), true) << verified->dump();

    // The user tells Ruvek their name in the chat.
    ASSERT_TRUE(click("#nav-ruvek"));
    auto typed = type("#ruvek-composer", "Call me Sam");
    ASSERT_TRUE(typed) << failure(typed.error());
    ASSERT_TRUE(click("#ruvek-send"));
    auto completed = element(".ruvek-message-assistant[data-run-status=\"completed\"]");
    ASSERT_TRUE(completed) << failure(completed.error());
    // The run's request already carried the fact in its memory card.
    const auto requests = run_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].dump().find("- Preferred name: Sam (from ruvek chat; high confidence)"), std::string::npos)
        << requests[0].dump();

    // The Memory area lists the fact with what memory recorded of it.
    ASSERT_TRUE(click("#nav-memory"));
    auto settled = settle({FACT_ROW + " .fact-label", ".trace-fact-name", "#memory-records-refresh:not([disabled])"});
    ASSERT_TRUE(settled) << failure(settled.error());
    auto facts = memory_tab("facts");
    ASSERT_TRUE(facts) << failure(facts.error());
    struct Column {
        std::string css;
        std::string shown;
    };
    for (const Column& column : std::vector<Column>{{".fact-label", "Preferred name"},
                                                    {".fact-value", "Sam"},
                                                    {".fact-source", "Ruvek"},
                                                    {".fact-confidence", "High"},
                                                    {".fact-scope", "Everywhere"},
                                                    {".fact-status", "Active"}}) {
        SCOPED_TRACE(column.css);
        auto shown = texts(FACT_ROW + " " + column.css);
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(*shown, std::vector<std::string>{column.shown});
    }
    // The injection trace shows the fact the card selected.
    auto ids = texts(".trace-fact-name");
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, std::vector<std::string>{"Preferred name"});

    // Suppressed with a reason, the fact stays listed, marked suppressed.
    ASSERT_TRUE(click(FACT_ROW + " button[aria-label=\"Suppress preferred_name\"]"));
    ASSERT_TRUE(type("#fact-govern-reason", "not my name any more"));
    ASSERT_TRUE(click("#fact-suppress:not([disabled])"));
    auto marked = wait_until("the fact is marked suppressed", [&]() -> Result<bool> {
        return TRY(texts(FACT_ROW + " .fact-status")) == std::vector<std::string>{"Suppressed"};
    });
    ASSERT_TRUE(marked) << failure(marked.error());
    auto label = texts(FACT_ROW + " .fact-label");
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, std::vector<std::string>{"Preferred name"});
    auto restore = texts(FACT_ROW + " button[aria-label=\"Restore preferred_name\"]");
    ASSERT_TRUE(restore) << restore.error();
    EXPECT_EQ(restore->size(), 1u);
}

}  // namespace ruvek_memory_test
}  // namespace talix::e2e
