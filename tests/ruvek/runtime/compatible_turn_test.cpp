// Runs through the run loop against a model server of the user's own: the
// real llama.cpp llama-server killed while it streams an answer (the run
// ends with its sentence and keeps what was shown), and a server in the
// OpenAI wire format that refuses tools (the run answers without them and
// says so once, in its events and in one receipt).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/unicode.h"
#include "ruvek/provider/client.h"
#include "ruvek/runtime/run_fixture.h"
#include "support/llama_server.h"
#include "support/tools_refusing_server.h"

namespace talix::ruvek::runtime {
namespace compatible_turn_test {

using namespace std::chrono_literals;

class CompatibleTurnTest : public store::testing_support::OpenRuvekStoreTest {
protected:
    // The tiny model's context is small: no tools, so the request is the
    // identity and the user's message.
    void offer_no_tools() {
        const auto specs = store().tool_specs();
        ASSERT_TRUE(specs) << specs.error();
        for (const auto& spec : *specs) ASSERT_TRUE(store().set_tool_permission({spec.tool_id, "allow", false}));
    }
    static provider::TalixProviderClient client_of(const std::string& base_url) {
        auto client = provider::TalixProviderClient::compatible_server_client(base_url, SecretString(), "tiny");
        EXPECT_TRUE(client) << (client ? "" : client.error());
        client->request_timeout = 30s;
        return std::move(*client);
    }
};

// Kills the server at the first streamed text of the run.
class KillAtFirstToken final : public run_stream::RuvekRunEventSink {
public:
    explicit KillAtFirstToken(test::LlamaServer& server) : m_server(server) {}
    void emit(const run_stream::RuvekRunEvent& event) override {
        std::lock_guard lock(m_mutex);
        if (const auto* token = std::get_if<run_stream::TokenDelta>(&event.body)) {
            m_shown += token->delta;
            if (!m_killed) {
                m_killed = true;
                auto killed = m_server.kill_now();
                EXPECT_TRUE(killed) << (killed ? "" : killed.error());
            }
        }
    }
    std::string shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    test::LlamaServer& m_server;
    mutable std::mutex m_mutex;
    std::string m_shown;
    bool m_killed = false;
};

TEST_F(CompatibleTurnTest, AServerKilledMidAnswerEndsTheRunWithASentenceAndKeepsThePartialAnswer) {
    // Long enough an answer that it is still streaming when the kill lands.
    auto started = test::LlamaServer::start(2000, 4096, "tiny");
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<test::LlamaServer> server = std::move(*started);
    offer_no_tools();
    auto client = client_of(server->base_url());
    KillAtFirstToken sink(*server);
    RuvekRuntime runtime(store(), client);
    runtime.set_event_sink(&sink);

    const auto run = queued();
    auto outcome = runtime.execute_existing_run(run.run_id);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->run.status, "failed");
    EXPECT_EQ(outcome->run.error_code, std::optional<std::string>("provider_request_failed"));
    const std::string sentence = outcome->run.error_message.value_or("");
    EXPECT_TRUE(sentence.starts_with("OpenAI-compatible server")) << sentence;
    EXPECT_FALSE(sentence.ends_with(" ")) << sentence;

    const std::string shown = sink.shown();
    ASSERT_FALSE(unicode::trim_whitespace(shown).empty());
    const auto messages = store().messages(run.conversation_id);
    ASSERT_TRUE(messages) << messages.error();
    std::vector<types::RuvekMessage> partial;
    for (const auto& m : *messages)
        if (m.role == "assistant") partial.push_back(m);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_TRUE(partial[0].metadata.value("partial", false)) << partial[0].metadata.dump();
    EXPECT_EQ(partial[0].status, "failed");
    // What was kept starts with what the user saw (text that had not yet
    // reached the window when the stream broke is kept too).
    EXPECT_TRUE(partial[0].content.starts_with(shown)) << partial[0].content << " | " << shown;
}

TEST_F(CompatibleTurnTest, AServerThatRefusesToolsIsAnsweredWithoutThemAndTheRunSaysSoOnce) {
    auto started = test::ToolsRefusingServer::start("tiny", "Hello there.");
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<test::ToolsRefusingServer> server = std::move(*started);
    auto client = client_of(server->base_url());
    testing_support::CapturedEvents events;
    RuvekRuntime runtime(store(), client);
    runtime.set_event_sink(&events);

    const auto run = queued();
    auto outcome = runtime.execute_existing_run(run.run_id);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(outcome->run.status, "completed") << outcome->run.error_message.value_or("");
    ASSERT_TRUE(outcome->assistant_message);
    EXPECT_EQ(outcome->assistant_message->content, "Hello there.");

    const auto trail = events.trail();
    EXPECT_EQ(std::count(trail.begin(), trail.end(), "status:answered_without_tools"), 1) << ::testing::PrintToString(trail);
    const auto receipts = store().receipts_for_run(run.run_id);
    ASSERT_TRUE(receipts) << receipts.error();
    std::vector<std::string> notes;
    for (const auto& r : *receipts)
        if (r.kind == "provider_tools") notes.push_back(r.status + ": " + r.summary);
    EXPECT_EQ(notes, std::vector<std::string>{"answered_without_tools: " + std::string(TOOLS_REFUSED_SENTENCE)});
    EXPECT_EQ(server->had_tools(), (std::vector<bool>{true, false}));
}

}  // namespace compatible_turn_test
}  // namespace talix::ruvek::runtime
