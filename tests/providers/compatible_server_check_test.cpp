// The live check of a model server of the user's own against a stand-in as
// strict as Ollama and vLLM: its test prompt asks for a handful of tokens,
// and a server that listed its models but did not finish the prompt in time
// is told apart from one that cannot be reached.
#include <gtest/gtest.h>

#include <chrono>

#include "providers/compatible_servers.h"
#include "support/strict_model_server.h"

namespace talix::providers {
namespace compatible_server_check_test {

using namespace std::chrono_literals;

class ServerCheck : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = test::StrictModelServer::start("qwen2.5:7b", "ok");
        ASSERT_TRUE(started) << started.error();
        m_server = std::move(*started);
        m_saved.credential_ref = "account:7:provider:openai-compatible:secret-1";
        m_saved.owner_account_id = 7;
        m_saved.label = "Desk";
        m_saved.base_url = m_server->base_url();
        m_state = compatible_server_setup_state(7, m_saved.credential_ref, "2026-01-01T00:00:00Z");
    }
    std::unique_ptr<test::StrictModelServer> m_server;
    SavedCompatibleServer m_saved;
    ProviderSetupState m_state;
};

// Regression: the test prompt had no bound on its answer, so a model that
// did not stop at "ok" wrote 64,644 tokens until the time ran out.
TEST_F(ServerCheck, TheTestPromptAsksForAHandfulOfTokens) {
    auto check = check_compatible_server(m_state, m_saved, "qwen2.5:7b", true);
    ASSERT_TRUE(check) << check.error();
    EXPECT_TRUE(check->ok) << check->message;
    const auto chats = m_server->chat_requests();
    ASSERT_EQ(chats.size(), 1u);
    ASSERT_TRUE(chats[0].contains("max_tokens")) << chats[0].dump();
    EXPECT_EQ(chats[0]["max_tokens"], CHECK_ANSWER_TOKENS);
    EXPECT_LE(CHECK_ANSWER_TOKENS, 16);
}

// A passed check asks the server whether the model it ran reads images, and
// the saved server keeps what it said for that model.
TEST_F(ServerCheck, APassedCheckKeepsWhatTheServerSaysOfImages) {
    const std::optional<bool> expected[] = {false, true};
    for (const bool vision : {false, true}) {
        SCOPED_TRACE(vision ? "a vision model" : "a text model");
        m_server->set_capabilities(vision ? std::vector<std::string>{"completion", "vision"}
                                          : std::vector<std::string>{"completion"});
        auto check = check_compatible_server(m_state, m_saved, "qwen2.5:7b", true);
        ASSERT_TRUE(check) << check.error();
        ASSERT_TRUE(check->ok) << check->message;
        EXPECT_EQ(check->checked_model, "qwen2.5:7b");
        EXPECT_EQ(check->checked_model_reads_images, expected[vision ? 1 : 0]);
    }
}

// Regression: a check that ran out of time after the server had answered
// blamed the connection ("could not be reached").
TEST_F(ServerCheck, AServerTooSlowForThePromptIsNotCalledUnreachable) {
    struct Case {
        const char* name;
        test::StrictModelServer::Reply reply;
        bool server_gone;
        std::string message;
    };
    const std::string at = "The server at " + m_saved.base_url;
    const Case cases[] = {
        {"listed its models, then silent", test::StrictModelServer::Reply::silent, false,
         at + " answered but did not finish the test prompt within 0.5 seconds. Check that the server has loaded "
              "model qwen2.5:7b, then try again."},
        {"nothing listening", test::StrictModelServer::Reply::answer, true, at + " could not be reached: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server->set_reply(c.reply);
        if (c.server_gone) m_server.reset();
        auto check = check_compatible_server(m_state, m_saved, "qwen2.5:7b", true, {}, 500ms);
        ASSERT_TRUE(check) << check.error();
        EXPECT_FALSE(check->ok);
        EXPECT_EQ(check->status, PROVIDER_STORED_UNVERIFIED);
        EXPECT_TRUE(check->message.starts_with(c.message)) << check->message;
    }
}

}  // namespace compatible_server_check_test
}  // namespace talix::providers
