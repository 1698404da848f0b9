// Runs through the run loop against a model server of the user's own: the
// real llama.cpp llama-server killed while it streams an answer (the run
// ends with its sentence and keeps what was shown), and a server in the
// OpenAI wire format that refuses tools (the run answers without them and
// says so once, in its events and in one receipt), and answers longer than a
// message holds (streamed without end, or whole), cut at the limit.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/unicode.h"
#include "ruvek/provider/client.h"
#include "ruvek/runtime/run_fixture.h"
#include "ruvek/store/conversations.h"
#include "support/llama_server.h"
#include "support/tools_refusing_server.h"

namespace talix::ruvek::runtime {
namespace compatible_turn_test {

using namespace std::chrono_literals;

class CompatibleTurnTest : public store::testing_support::OpenRuvekStoreTest {
protected:
    // The answers stored in the run's conversation.
    std::vector<types::RuvekMessage> answers_of(const types::RuvekRun& run) {
        const auto messages = store().messages(run.conversation_id);
        EXPECT_TRUE(messages) << messages.error();
        std::vector<types::RuvekMessage> out;
        for (const auto& m : messages.value_or(std::vector<types::RuvekMessage>{}))
            if (m.role == "assistant") out.push_back(m);
        return out;
    }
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
    const std::vector<types::RuvekMessage> partial = answers_of(run);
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

// A model that loops: an OpenAI-compatible stream of "word " pieces that
// ends only when the client goes (or after far more than a message holds).
// Counts the pieces it could send.
class EndlessStream {
public:
    static constexpr std::size_t PIECE_CHARACTERS = 1000;
    static constexpr std::size_t PIECE_LIMIT = 2000;

    [[nodiscard]] static Result<std::unique_ptr<EndlessStream>> start() {
        std::unique_ptr<EndlessStream> out(new EndlessStream());
        EndlessStream* self = out.get();
        out->m_server = TRY(test::HttpServer::start_http([self](test::HttpExchange& exchange) {
            if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
            // Two-byte letters, so a cut by bytes would show.
            std::string piece;
            for (std::size_t i = 0; i < PIECE_CHARACTERS / 4; ++i) piece += "\u00e9t\u00e9 ";
            for (std::size_t i = 0; i < PIECE_LIMIT; ++i) {
                const std::string event = R"(data: {"id":"c1","model":"tiny","choices":[{"index":0,"delta":{"content":")" +
                                          piece + "\"}}]}\n\n";
                // Paced as a model writes, so the end of the transfer shows.
                if (!exchange.send_chunk(event) || !exchange.pause(std::chrono::milliseconds(2))) return;
                self->m_sent.fetch_add(1);
            }
            (void)exchange.send_chunk("data: [DONE]\n\n");
            (void)exchange.end_chunked();
        }));
        return out;
    }
    std::string base_url() const { return m_server->url("/v1"); }
    std::size_t sent() const { return m_sent.load(); }

private:
    EndlessStream() = default;
    std::atomic<std::size_t> m_sent{0};
    std::unique_ptr<test::HttpServer> m_server;
};

// Text the window was shown, from the run's token and draft events.
class ShownText final : public run_stream::RuvekRunEventSink {
public:
    void emit(const run_stream::RuvekRunEvent& event) override {
        std::lock_guard lock(m_mutex);
        if (const auto* token = std::get_if<run_stream::TokenDelta>(&event.body)) m_shown += token->delta;
        if (const auto* draft = std::get_if<run_stream::AssistantDraft>(&event.body)) m_shown += draft->text;
    }
    std::string shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_shown;
};

// Regression: an answer past 100,000 characters streamed to its end and
// then vanished whole, its run left to the interrupted-run pass.
TEST_F(CompatibleTurnTest, AnAnswerPastWhatAMessageHoldsIsCutThereAndKeptWithItsReason) {
    offer_no_tools();
    std::string looped;
    for (std::size_t i = 0; i < 40000; ++i) looped += "\u00e9t\u00e9 ";  // 160,000 characters
    struct Row {
        const char* name;
        bool streamed;
    };
    for (const Row row : {Row{"streamed without end", true}, Row{"answered whole", false}}) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<EndlessStream> endless;
        std::unique_ptr<test::ToolsRefusingServer> whole;
        std::string base_url;
        if (row.streamed) {
            auto started = EndlessStream::start();
            ASSERT_TRUE(started) << started.error();
            endless = std::move(*started);
            base_url = endless->base_url();
        } else {
            auto started = test::ToolsRefusingServer::start("tiny", looped);
            ASSERT_TRUE(started) << started.error();
            whole = std::move(*started);
            base_url = whole->base_url();
        }
        auto client = client_of(base_url);
        ShownText sink;
        RuvekRuntime runtime(store(), client);
        runtime.set_event_sink(&sink);

        const auto run = queued(std::string("req-") + row.name);
        auto outcome = runtime.execute_existing_run(run.run_id);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->run.status, "failed");
        EXPECT_EQ(outcome->run.error_code, std::optional<std::string>("answer_too_long"));
        EXPECT_EQ(outcome->run.error_message, std::optional<std::string>(ANSWER_CUT_SENTENCE));
        EXPECT_EQ(outcome->run.exit_reason, std::optional<std::string>("answer_cut(100000)"));

        const std::vector<types::RuvekMessage> kept = answers_of(run);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].metadata.value("partial", false)) << kept[0].metadata.dump();
        EXPECT_EQ(unicode::scalar_count(kept[0].content), store::MESSAGE_CHARACTER_LIMIT);
        EXPECT_TRUE(unicode::is_valid_utf8(kept[0].content));
        EXPECT_TRUE(kept[0].content.starts_with("\u00e9t\u00e9 \u00e9t\u00e9")) << kept[0].content.substr(0, 40);
        // Nothing past the limit reached the window.
        EXPECT_LE(unicode::scalar_count(sink.shown()), store::MESSAGE_CHARACTER_LIMIT);
        if (row.streamed) {
            EXPECT_EQ(sink.shown(), kept[0].content);
            // The stream ended at the limit (100 pieces), not at the model's end.
            EXPECT_LT(endless->sent(), EndlessStream::PIECE_LIMIT / 2);
        }
    }
}

}  // namespace compatible_turn_test
}  // namespace talix::ruvek::runtime
