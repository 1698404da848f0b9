// The Ruvek chat end to end in the real window. The provider is a loopback
// HTTPS stand-in for the OpenAI API (its origin and CA given through the
// program's TALIX_OPENAI_API_URL and TALIX_OPENAI_API_CA_FILE settings) that
// speaks the chat-completions wire format: the model list and the one-line
// answer of the provider setup's live check, then for the run a stream that
// asks for an `fs.write` call, and after the tool's result a streamed final
// answer held open half-way until the test has seen its text on the page.
// The user sends a message in the composer, approves the file change on its
// card, sees the answer stream in, and after a restart of the program finds
// the conversation with its answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "e2e/standin_window_test.h"
#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "support/build_tree.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace ruvek_chat_test {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-ruvek-chat-key";
constexpr std::string_view PROMPT = "Save a note that says to buy bread.";
constexpr std::string_view NOTE = "Buy bread.\n";
constexpr std::string_view ANSWER_HEAD = "The note is saved";
constexpr std::string_view ANSWER_TAIL = " in notes.txt.";

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

using openai_standin::chunk;
using openai_standin::stream_end;

class RuvekChatWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            open_with_standins({.serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }}));
        // The program has made its workspace by now.
        std::error_code error;
        const auto root = std::filesystem::canonical(*m_harness->workspace_root(), error);
        ASSERT_FALSE(error) << error.message();
        std::lock_guard lock(m_mutex);
        m_note_path = root / "notes.txt";
    }

    void TearDown() override {
        m_release = true;
        StandinWindowTest::TearDown();
    }

    // The stand-in OpenAI API.
    void serve(talix::test::HttpExchange& exchange) {
        const auto& request = exchange.request();
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini", "gpt-4.1-mini"}, body)) return;
        std::filesystem::path note_path;
        {
            std::lock_guard lock(m_mutex);
            m_run_requests.push_back({request.header("Authorization").value_or(""), body});
            note_path = m_note_path;
        }
        bool has_tool_result = false;
        for (const auto& message : body.value("messages", json::array()))
            if (message.is_object() && message.value("role", "") == "tool") has_tool_result = true;
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        if (!has_tool_result) {
            // First call: a line of text, then the file write.
            const json arguments = {{"path", note_path.string()}, {"content", NOTE}};
            json call = {{"index", 0}, {"id", "call_note"}, {"type", "function"}};
            call["function"] = {{"name", "fs__write"}, {"arguments", arguments.dump()}};
            exchange.send_chunk(chunk({{"role", "assistant"}, {"content", "I will save it."}}, nullptr));
            exchange.send_chunk(chunk({{"tool_calls", json::array({call})}}, nullptr));
            exchange.send_chunk(chunk(json::object(), "tool_calls"));
            exchange.send_chunk(stream_end());
            exchange.end_chunked();
            return;
        }
        // After the tool's result: the answer in two pieces far enough apart
        // for the run to pass both on as streamed text, then held open until
        // the test has seen it.
        exchange.send_chunk(chunk({{"role", "assistant"}, {"content", std::string(ANSWER_HEAD)}}, nullptr));
        if (!exchange.pause(300ms)) return;
        exchange.send_chunk(chunk({{"content", std::string(ANSWER_TAIL)}}, nullptr));
        while (!m_release.load())
            if (!exchange.pause(50ms)) return;
        exchange.send_chunk(chunk(json::object(), "stop"));
        exchange.send_chunk(stream_end());
        exchange.end_chunked();
    }

    Result<void> sign_in() { return sign_in_test_account(*m_harness, m_env); }

    struct RunRequest {
        std::string authorization;
        json body;
    };

    std::vector<RunRequest> run_requests() {
        std::lock_guard lock(m_mutex);
        return m_run_requests;
    }

    talix::test::ScopedEnv m_env;
    std::filesystem::path m_note_path;
    std::atomic<bool> m_release{false};
    std::mutex m_mutex;
    std::vector<RunRequest> m_run_requests;
};

TEST_F(RuvekChatWindowTest, SendStreamApproveAWriteAndFindTheConversationAfterARestart) {
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in) << signed_in.error();
    // The account was signed in behind the running program's back: a
    // restart binds it at start-up (memory included), as the sign-in
    // command would have.
    auto closed_for_sign_in = m_harness->close_session(BINARY, WAIT);
    ASSERT_TRUE(closed_for_sign_in) << closed_for_sign_in.error();
    auto bound = open_window();
    ASSERT_TRUE(bound) << bound.error() << "\nlog: " << m_harness->log_tail();

    // The provider setup with an API key, proven live against the stand-in.
    auto set_up = set_up_openai_key(API_KEY);
    ASSERT_TRUE(set_up) << set_up.error() << "\nlog: " << m_harness->log_tail();

    // The user writes to Ruvek in the composer.
    ASSERT_TRUE(click("#nav-ruvek"));
    auto composer = element("#ruvek-composer");
    ASSERT_TRUE(composer) << composer.error() << "\nlog: " << m_harness->log_tail();
    auto typed = driver().send_keys(*composer, PROMPT);
    ASSERT_TRUE(typed) << typed.error();
    ASSERT_TRUE(click("#ruvek-send"));

    // The run stops at the file write: its card shows the change to approve.
    auto card = element(".ruvek-approval[data-kind=\"file_diff\"] .ruvek-approval-approve:not([disabled])");
    ASSERT_TRUE(card) << card.error() << "\nrequests: " << run_requests().size() << "\nlog: " << m_harness->log_tail();
    auto diff = texts(".ruvek-approval-diff");
    ASSERT_TRUE(diff) << diff.error();
    ASSERT_EQ(diff->size(), 1u);
    EXPECT_EQ((*diff)[0], "--- current\n+++ proposed\n+Buy bread.\n");
    auto facts = texts(".ruvek-approval-facts dd");
    ASSERT_TRUE(facts) << facts.error();
    ASSERT_FALSE(facts->empty());
    EXPECT_EQ(facts->front(), m_note_path.string());
    EXPECT_FALSE(std::filesystem::exists(m_note_path)) << "written before the approval";

    ASSERT_TRUE(driver().click(*card));

    // The answer streams in while the provider still holds its reply open.
    const std::string streamed = std::string(ANSWER_HEAD) + std::string(ANSWER_TAIL);
    auto seen = wait_until("the streamed answer", [&]() -> Result<bool> {
        auto shown = TRY(texts(".ruvek-run-stream"));
        return shown.size() == 1 && shown[0] == streamed;
    });
    ASSERT_TRUE(seen) << seen.error() << "\nlog: " << m_harness->log_tail();
    // Approved, the file is written before the answer.
    EXPECT_EQ(read_all(m_note_path), NOTE);
    m_release = true;

    // Finished: the stored answer replaces the stream.
    auto completed = element(".ruvek-message-assistant[data-run-status=\"completed\"]");
    ASSERT_TRUE(completed) << completed.error() << "\nlog: " << m_harness->log_tail();
    auto answers = texts(".ruvek-message-assistant .ruvek-message-content");
    ASSERT_TRUE(answers) << answers.error();
    ASSERT_FALSE(answers->empty());
    EXPECT_EQ(answers->back(), streamed);
    // The approved call is stored as done, and shows as its card.
    auto calls = texts(".ruvek-tool-card .ruvek-tool-name");
    ASSERT_TRUE(calls) << calls.error();
    EXPECT_EQ(*calls, std::vector<std::string>{"fs.write"});
    auto call_status = texts(".ruvek-tool-card .ruvek-tool-status");
    ASSERT_TRUE(call_status) << call_status.error();
    EXPECT_EQ(*call_status, std::vector<std::string>{"done"});
    auto stream_left = texts(".ruvek-run-stream");
    ASSERT_TRUE(stream_left) << stream_left.error();
    EXPECT_TRUE(stream_left->empty());

    // Two provider calls with the stored key: the tool call, then the answer
    // after the tool's result.
    const auto requests = run_requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(request.authorization, "Bearer " + std::string(API_KEY));
    bool result_sent = false;
    for (const auto& message : requests[1].body.value("messages", json::array()))
        if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_note") result_sent = true;
    EXPECT_TRUE(result_sent) << requests[1].body.dump();
    // Each call carries the signed-in account's Ruvek.md as a system message.
    for (const auto& request : requests) {
        bool persona_sent = false;
        for (const auto& message : request.body.value("messages", json::array()))
            if (message.value("role", "") == "system" &&
                message.value("content", "").starts_with("Ruvek.md (operator-authored context;"))
                persona_sent = true;
        EXPECT_TRUE(persona_sent) << request.body.dump();
    }

    // After a restart the conversation is there with its turn and answer.
    auto closed = m_harness->close_session(BINARY, WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    ASSERT_TRUE(click("#nav-ruvek"));
    auto listed = element(".ruvek-open-conversation");
    ASSERT_TRUE(listed) << listed.error() << "\nlog: " << m_harness->log_tail();
    auto titles = texts(".ruvek-open-conversation");
    ASSERT_TRUE(titles) << titles.error();
    // Named after its first message.
    EXPECT_EQ(*titles, std::vector<std::string>{std::string(PROMPT)});
    ASSERT_TRUE(driver().click(*listed));
    auto found = element(".ruvek-message-assistant[data-run-status=\"completed\"]");
    ASSERT_TRUE(found) << found.error() << "\nlog: " << m_harness->log_tail();
    auto user = texts(".ruvek-message-user .ruvek-message-content");
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(*user, std::vector<std::string>{std::string(PROMPT)});
    auto stored = texts(".ruvek-message-assistant .ruvek-message-content");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_FALSE(stored->empty());
    EXPECT_EQ(stored->back(), streamed);
    EXPECT_EQ(run_requests().size(), 2u);
}

}  // namespace ruvek_chat_test
}  // namespace talix::e2e
