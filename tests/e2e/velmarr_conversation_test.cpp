// A Velmarr thread read as a conversation, end to end in the real window with
// the real, pinned Claude Code offline: its model service is a loopback
// stand-in speaking the Messages API's streamed wire format, every answer in
// three text deltas. A newcomer's path: the first send is refused until this
// computer is acknowledged, the way to Teams and back keeps the thread open
// and the message typed; then three messages in one thread get three
// answers, each shown once as one row (the partial texts replaced as they
// stream), and no "Thinking" row stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/model_api_standins.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::e2e {
namespace velmarr_conversation_test {

namespace fs = std::filesystem;

using talix::test::standins::message_start;
using talix::test::standins::sse;

// The answer to a request: the newest "ping N" the prompt carries (earlier
// turns come back in the prompt's continuity part with lower numbers).
std::string answer_for(const std::string& body) {
    static const std::regex PING("velmarr-ping-([0-9]+)");
    int newest = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), PING); it != std::sregex_iterator(); ++it)
        newest = std::max(newest, std::stoi((*it)[1].str()));
    return newest == 0 ? "ok" : "Answer to ping " + std::to_string(newest);
}

// The Messages API as the tool reaches it: a streamed answer in three deltas
// to every streamed request, a short plain one otherwise.
void messages_api(talix::test::HttpExchange& exchange) {
    const auto& request = exchange.request();
    if (request.method != "POST" || request.path != "/v1/messages") {
        (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
        return;
    }
    const json::Value body = json::Value::parse(request.body, nullptr, false);
    const std::string model = body.is_object() ? body.value("model", std::string("model")) : "model";
    const std::string answer = answer_for(request.body);
    const json::Value usage = {{"input_tokens", 1}, {"output_tokens", 1}};
    if (!body.is_object() || !body.value("stream", false)) {
        json::Value reply = {{"id", "msg_plain"},     {"type", "message"},     {"role", "assistant"},
                             {"model", model},        {"stop_reason", "end_turn"}, {"stop_sequence", nullptr},
                             {"usage", usage}};
        reply["content"] = json::Value::array({{{"type", "text"}, {"text", answer}}});
        (void)exchange.respond({200, {{"Content-Type", "application/json"}}, reply.dump()});
        return;
    }
    if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
    std::vector<std::string> events = {
        sse("message_start", message_start(model)),
        sse("content_block_start",
            {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
    };
    // Three pieces: "Answer ", "to ping ", "N".
    const std::size_t first = answer.find(' ') == std::string::npos ? answer.size() : answer.find(' ') + 1;
    const std::size_t second = answer.rfind(' ') == std::string::npos ? answer.size() : answer.rfind(' ') + 1;
    for (const auto& piece : {answer.substr(0, first), answer.substr(first, second - first), answer.substr(second)}) {
        if (piece.empty()) continue;
        events.push_back(sse("content_block_delta", {{"type", "content_block_delta"},
                                                     {"index", 0},
                                                     {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    }
    events.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    events.push_back(sse("message_delta", {{"type", "message_delta"},
                                           {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", 5}}}}));
    events.push_back(sse("message_stop", {{"type", "message_stop"}}));
    for (const auto& event : events)
        if (!exchange.send_chunk(event)) return;
    (void)exchange.end_chunked();
}

class VelmarrConversationWindowTest : public SignedInWindowTest {
protected:
    void SetUp() override {
        m_claude = fs::path(TALIX_CLAUDE_CLI) / "claude";
        if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(m_claude)) {
            GTEST_SKIP() << "the pinned Claude Code is not installed under '" << TALIX_CLAUDE_CLI
                         << "'; run scripts/setup";
        }
        SignedInWindowTest::SetUp();
    }
    void TearDown() override {
        SignedInWindowTest::TearDown();
        if (m_server) m_server->stop();
    }
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(talix::test::TempDir::create("talix-velmarr-conversation-e2e")));
            fs::create_directories(project());
            m_server = TRY(talix::test::HttpServer::start_http(messages_api));
            std::vector<std::pair<std::string, std::string>> settings = {
                {"TALIX_VELMARR_CLAUDE_BIN", m_claude.string()},
                // The tool runs as root here, which it allows only in its sandbox mode.
                {"IS_SANDBOX", "1"},
                {"ANTHROPIC_BASE_URL", m_server->url("")},
                {"ANTHROPIC_API_KEY", "sk-ant-offline-test-key"},
                {"NO_PROXY", "127.0.0.1,localhost"},
                {"no_proxy", "127.0.0.1,localhost"},
            };
            for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
                settings.emplace_back(name, "http://127.0.0.1:9");
            return settings;
        };
    }
    fs::path project() const { return m_tree->path() / "projects" / "greeter"; }

    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
    Result<std::vector<std::string>> answers() { return texts(".velmarr-event-assistant_text .velmarr-event-text"); }
    // The texts of `css` now, or the reading's error as the only text.
    std::vector<std::string> shown(std::string_view css) {
        auto read = texts(css);
        return read ? std::move(*read) : std::vector<std::string>{"error: " + read.error()};
    }
    Result<bool> stop_disabled() {
        const json disabled = TRY(driver().execute("return document.querySelector('#velmarr-stop').disabled;", json::array()));
        return disabled == true;
    }
    Result<std::string> message_typed() {
        const json value = TRY(driver().execute("return document.querySelector('#velmarr-message').value;", json::array()));
        return value.is_string() ? value.get<std::string>() : std::string();
    }
    Result<void> send(std::string_view message) {
        TRY(type("#velmarr-message", message));
        return click("#velmarr-send:not([disabled])");
    }

    fs::path m_claude;
    std::optional<talix::test::TempDir> m_tree;
    std::unique_ptr<talix::test::HttpServer> m_server;
};

TEST_F(VelmarrConversationWindowTest, ThreeMessagesInOneThreadReadAsThreeAnswers) {
    ASSERT_TRUE(done(click("#nav-velmarr")));
    ASSERT_TRUE(done(settle({"#velmarr-new-thread"})));
    ASSERT_TRUE(done(type("#velmarr-folder", project().string())));
    ASSERT_TRUE(done(click("#velmarr-create:not([disabled])")));
    ASSERT_TRUE(done(settle({"#velmarr-thread", "#velmarr-transcript-empty"})));
    // Nothing runs yet, so there is nothing to stop.
    EXPECT_EQ(stop_disabled(), Result<bool>(true));

    // Refused until this computer is acknowledged; the way to Teams and back
    // keeps the thread open and the message as typed.
    ASSERT_TRUE(done(send("velmarr-ping-1: say which ping this is")));
    ASSERT_TRUE(done(settle({"#velmarr-open-teams"})));
    ASSERT_TRUE(done(click("#velmarr-open-teams")));
    ASSERT_TRUE(done(click("#teams-acknowledge:not([disabled])")));
    ASSERT_TRUE(done(settle({"#teams-back-to-velmarr"})));
    screenshot("velmarr-conversation-acknowledged");
    ASSERT_TRUE(done(click("#teams-back-to-velmarr")));
    ASSERT_TRUE(done(settle({"#velmarr-thread", "#velmarr-message"})));
    ASSERT_TRUE(done(wait_until("the message kept", [&]() -> Result<bool> {
        return TRY(message_typed()) == "velmarr-ping-1: say which ping this is";
    })));

    for (int turn = 1; turn <= 3; ++turn) {
        SCOPED_TRACE(turn);
        if (turn > 1) ASSERT_TRUE(done(send(fmt::format("velmarr-ping-{}: say which ping this is", turn))));
        else ASSERT_TRUE(done(click("#velmarr-send:not([disabled])")));
        std::vector<std::string> expected;
        for (int i = 1; i <= turn; ++i) expected.push_back(fmt::format("Answer to ping {}", i));
        ASSERT_TRUE(done(wait_until(fmt::format("answer {} shown once", turn), [&]() -> Result<bool> {
            const auto ended = TRY(texts(".velmarr-event-turn_done .velmarr-event-text"));
            const auto failed = TRY(texts(".velmarr-turn-failed .velmarr-failure-original"));
            if (!failed.empty()) return fail("a turn failed: " + failed.back());
            return TRY(answers()) == expected && static_cast<int>(ended.size()) == turn;
        })));
        // Each turn ended well, and no thinking line or partial answer stays.
        EXPECT_EQ(shown(".velmarr-event-turn_done .velmarr-event-text"),
                  std::vector<std::string>(static_cast<std::size_t>(turn), "Turn complete"));
        EXPECT_EQ(shown(".velmarr-event-thinking"), std::vector<std::string>{});
        EXPECT_EQ(shown(".velmarr-event[data-streaming='true']"), std::vector<std::string>{});
        EXPECT_EQ(shown(".velmarr-event-user_message .velmarr-event-text").size(), static_cast<std::size_t>(turn));
        screenshot(fmt::format("velmarr-conversation-turn-{}", turn));
    }
    ASSERT_TRUE(done(wait_until("the thread idle with Stop unavailable", [&]() -> Result<bool> {
        return TRY(attributes("#velmarr-thread-status", "data-status")) == std::vector<std::string>{"idle"} &&
               TRY(stop_disabled());
    })));
}

}  // namespace velmarr_conversation_test
}  // namespace talix::e2e
