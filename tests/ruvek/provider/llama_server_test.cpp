// TalixProviderClient on the OpenAI-style route against the real llama.cpp
// llama-server (the fixture's tiny model on loopback): a plain and a
// streamed completion, with the usage the server reports.
#include <gtest/gtest.h>

#include "ruvek/provider/client.h"
#include "support/llama_server.h"

namespace talix::ruvek::provider {
namespace llama_server_test {

constexpr int TOKENS = 16;

class LlamaServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = test::LlamaServer::start(TOKENS);
        if (started) s_server = started->release();
        else s_error = started.error();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_server, nullptr) << s_error; }

    static Result<TalixProviderClient> client() {
        ProviderEndpoints endpoints;
        endpoints.openai = s_server->base_url();
        return TalixProviderClient::verification_client("openai", "api_key", "local-key", endpoints);
    }
    static types::ProviderChatRequest request() {
        types::ProviderChatRequest r;
        r.model = "tiny";
        r.messages.push_back({"system", std::string("Answer briefly."), {}, std::nullopt});
        r.messages.push_back({"user", std::string("Say hello."), {}, std::nullopt});
        return r;
    }

    static inline test::LlamaServer* s_server = nullptr;
    static inline std::string s_error;
};

TEST_F(LlamaServerTest, AnswersAPlainCompletion) {
    auto c = client();
    ASSERT_TRUE(c) << c.error();
    auto response = c->complete(request());
    ASSERT_TRUE(response) << response.error();
    ASSERT_TRUE(response->content.has_value());
    EXPECT_FALSE(response->content->empty());
    EXPECT_TRUE(response->tool_calls.empty());
    EXPECT_EQ(response->provider, "openai");
    EXPECT_EQ(response->model, "tiny");
    ASSERT_TRUE(response->usage.is_object()) << response->usage.dump();
    EXPECT_EQ(response->usage.value("completion_tokens", -1), TOKENS);
    EXPECT_TRUE(response->response_id.has_value());
}

TEST_F(LlamaServerTest, StreamsACompletionPieceByPiece) {
    auto c = client();
    ASSERT_TRUE(c) << c.error();
    std::vector<std::string> pieces;
    auto result = c->complete_stream(request(), [&](std::string_view piece) { pieces.emplace_back(piece); });
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->streamed);
    EXPECT_FALSE(result->fell_back);
    ASSERT_TRUE(result->response.content.has_value());
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    EXPECT_EQ(joined, *result->response.content);
    EXPECT_GT(pieces.size(), 1u);
    EXPECT_LE(pieces.size(), static_cast<std::size_t>(TOKENS));
}

}  // namespace llama_server_test
}  // namespace talix::ruvek::provider
