// A plain turn through the run loop against the real llama.cpp llama-server
// (the fixture's tiny model on loopback): the run streams the model's answer
// as token events and completes with it as the assistant message.
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "ruvek/provider/client.h"
#include "ruvek/runtime/run_fixture.h"
#include "support/llama_server.h"

namespace talix::ruvek::runtime {
namespace llama_turn_test {

class LlamaTurnTest : public store::testing_support::OpenRuvekStoreTest {
protected:
    static void SetUpTestSuite() {
        auto started = test::LlamaServer::start(16);
        if (started) s_server = started->release();
        else s_error = started.error();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        OpenRuvekStoreTest::SetUp();
        ASSERT_NE(s_server, nullptr) << s_error;
    }

    static inline test::LlamaServer* s_server = nullptr;
    static inline std::string s_error;
};

TEST_F(LlamaTurnTest, APlainTurnCompletesWithTheStreamedAnswer) {
    // The tiny model's context is small: offer no tools, so the request is
    // the identity and the user's message.
    const auto specs = store().tool_specs();
    ASSERT_TRUE(specs) << specs.error();
    for (const auto& spec : *specs)
        ASSERT_TRUE(store().set_tool_permission({spec.tool_id, "allow", false}));
    provider::ProviderEndpoints endpoints;
    endpoints.openai = s_server->base_url();
    auto client = provider::TalixProviderClient::verification_client("openai", "api_key", "local-key", endpoints);
    ASSERT_TRUE(client) << client.error();
    testing_support::CapturedEvents events;
    RuvekRuntime runtime(store(), *client);
    runtime.set_event_sink(&events);

    const auto run = queued();
    auto outcome = runtime.execute_existing_run(run.run_id);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(outcome->run.status, "completed") << outcome->run.error_message.value_or("");
    EXPECT_EQ(outcome->run.exit_reason, std::optional<std::string>("completed"));
    ASSERT_TRUE(outcome->assistant_message);
    std::string streamed;
    for (const auto& event : events.events())
        if (const auto* token = std::get_if<run_stream::TokenDelta>(&event.body)) streamed += token->delta;
    EXPECT_EQ(std::string(unicode::trim_whitespace(streamed)), outcome->assistant_message->content);
    EXPECT_GT(outcome->run.output_tokens, 0);
}

}  // namespace llama_turn_test
}  // namespace talix::ruvek::runtime
