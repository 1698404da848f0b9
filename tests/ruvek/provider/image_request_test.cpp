// A user message with a picture, sent over every route to the loopback
// stand-in: each request body carries the text and the picture in that
// provider's own image form, and a message without pictures keeps the plain
// text form.
#include <gtest/gtest.h>

#include "ruvek/provider/client.h"
#include "ruvek/provider/provider_standin.h"
#include "ruvek/provider/recorded_streams.h"

namespace talix::ruvek::provider {
namespace image_request_test {

using testing::account_jwt;
using testing::ProviderStandIn;
using testing::send_events;

constexpr std::string_view PICTURE = "iVBORw0KGgo=";

types::ProviderChatRequest request_with_picture(const std::string& model, bool picture) {
    types::ProviderChatRequest request;
    request.model = model;
    types::ProviderMessage system;
    system.role = "system";
    system.content = "Be brief.";
    types::ProviderMessage user;
    user.role = "user";
    user.content = "What is in the picture?";
    if (picture) user.images.push_back({.media_type = "image/png", .data_base64 = std::string(PICTURE)});
    request.messages = {system, user};
    return request;
}

struct Route {
    const char* name;
    const char* provider;
    const char* method;
    std::string secret;
    const char* model;
    std::string_view stream;
    // Where the user turn's parts sit in the body, and the part each must be.
    const char* parts;
    json::Value with_picture;
    json::Value text_only;  // the same turn without the picture
};

std::vector<Route> routes() {
    const json::Value openai_parts = json::Value::array(
        {{{"type", "text"}, {"text", "What is in the picture?"}},
         {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + std::string(PICTURE)}}}}});
    return {
        {"openai", "openai", "api_key", "sk-test-openai-0123456789abcdef", "gpt-5", recorded::OPENAI_CHAT,
         "/messages/1/content", openai_parts, "What is in the picture?"},
        {"openrouter", "openrouter", "api_key", "sk-or-v1-0123456789abcdef", "openai/gpt-5", recorded::OPENAI_CHAT,
         "/messages/1/content", openai_parts, "What is in the picture?"},
        {"xai", "xai", "api_key", "xai-0123456789abcdef", "grok-4", recorded::OPENAI_CHAT, "/messages/1/content",
         openai_parts, "What is in the picture?"},
        {"anthropic", "anthropic", "api_key", "sk-ant-api03-0123456789", "claude-sonnet-4-5", recorded::ANTHROPIC,
         "/messages/0/content",
         json::Value::array({{{"type", "image"},
                              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", PICTURE}}}},
                             {{"type", "text"}, {"text", "What is in the picture?"}}}),
         json::Value::array({{{"type", "text"}, {"text", "What is in the picture?"}}})},
        {"gemini", "gemini", "api_key", "AIzaSyTest0123456789", "gemini-2.5-flash", recorded::GEMINI,
         "/contents/0/parts",
         json::Value::array({{{"text", "What is in the picture?"}},
                             {{"inlineData", {{"mimeType", "image/png"}, {"data", PICTURE}}}}}),
         json::Value::array({{{"text", "What is in the picture?"}}})},
        {"chatgpt", "openai", "oauth", account_jwt("acc-42"), "gpt-5.6-luna", recorded::CODEX, "/input/0/content",
         json::Value::array({{{"type", "input_text"}, {"text", "What is in the picture?"}},
                             {{"type", "input_image"}, {"image_url", "data:image/png;base64," + std::string(PICTURE)}}}),
         json::Value::array({{{"type", "input_text"}, {"text", "What is in the picture?"}}})},
    };
}

TEST(ProviderImageRequests, EachRouteSendsThePictureInItsOwnForm) {
    auto standin = ProviderStandIn::start();
    ASSERT_TRUE(standin) << standin.error();
    for (const Route& r : routes()) {
        for (bool picture : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (picture ? " with a picture" : " text only"));
            (*standin)->script([&](test::HttpExchange& exchange) { send_events(exchange, r.stream, 64); });
            auto client = TalixProviderClient::verification_client(r.provider, r.method, r.secret,
                                                                   (*standin)->endpoints());
            ASSERT_TRUE(client) << client.error();
            auto sent = client->complete_stream(request_with_picture(r.model, picture), [](std::string_view) {});
            ASSERT_TRUE(sent) << sent.error();
            auto requests = (*standin)->server().requests();
            ASSERT_FALSE(requests.empty());
            auto body = json::parse_strict(requests.back().body);
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(body->at(json::Value::json_pointer(r.parts)), picture ? r.with_picture : r.text_only);
        }
    }
}

}  // namespace image_request_test
}  // namespace talix::ruvek::provider
