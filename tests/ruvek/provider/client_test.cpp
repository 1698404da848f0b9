// TalixProviderClient against loopback stand-ins of each provider API: every
// route streamed and not, with tool ids mapped on the wire and back, and a
// picture in each route's own form; the bad-input table of replies (status
// codes, oversized and stalled bodies, cut streams); the builders' refusals;
// live model discovery.
#include "ruvek/provider/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "crypto/base64.h"
#include "ruvek/provider/provider_standin.h"
#include "ruvek/provider/recorded_streams.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::ruvek::provider {
namespace client_test {

using namespace std::chrono_literals;
using testing::ProviderStandIn;
using testing::send_events;
using testing::account_jwt;
using testing::send_json;
using types::ProviderChatRequest;
using types::ProviderToolCall;


ProviderChatRequest sample_request(const std::string& model) {
    ProviderChatRequest request;
    request.model = model;
    request.messages.push_back({"system", std::string("Be brief."), {}, std::nullopt});
    request.messages.push_back({"user", std::string("Read a.txt"), {}, std::nullopt});
    request.messages.push_back({"assistant", std::nullopt, {{"call_0", "fs.read", json::Value{{"path", "b.txt"}}}}, std::nullopt});
    request.messages.push_back({"tool", std::string("contents of b"), {}, std::string("call_0")});
    request.tools.push_back({"fs.read", "Read a file", json::Value{{"type", "object"}}});
    return request;
}

struct Route {
    const char* name;
    const char* provider;
    const char* method;
    std::string secret;
    const char* model;
    std::string stream_path;
    std::string plain_path;
    std::string_view stream;
    std::string plain;
    // Request header that must carry the credential, and its value.
    const char* credential_header;
    std::string credential_value;
    // Where the API name of the offered tool sits in the request body.
    json::Value::json_pointer tool_name;
};

std::vector<Route> routes() {
    const std::string openai_plain =
        R"({"id":"chatcmpl-1","model":"gpt-5-2025-08-07","choices":[{"message":{"role":"assistant","content":"Hello",)"
        R"("tool_calls":[{"id":"call_a","type":"function","function":{"name":"fs__read","arguments":"{\"path\":\"a.txt\"}"}}]}}]})";
    const std::string jwt = account_jwt("acc-42");
    return {
        {"openai", "openai", "api_key", "sk-test-openai-0123456789abcdef", "gpt-5", "/openai/v1/chat/completions",
         "/openai/v1/chat/completions", recorded::OPENAI_CHAT, openai_plain, "Authorization",
         "Bearer sk-test-openai-0123456789abcdef", json::Value::json_pointer("/tools/0/function/name")},
        {"openrouter", "openrouter", "api_key", "sk-or-v1-0123456789abcdef", "openai/gpt-5",
         "/openrouter/v1/chat/completions", "/openrouter/v1/chat/completions", recorded::OPENAI_CHAT, openai_plain,
         "Authorization", "Bearer sk-or-v1-0123456789abcdef", json::Value::json_pointer("/tools/0/function/name")},
        {"xai", "xai", "api_key", "xai-0123456789abcdef", "grok-4", "/grok/v1/chat/completions", "/grok/v1/chat/completions",
         recorded::OPENAI_CHAT, openai_plain, "Authorization", "Bearer xai-0123456789abcdef",
         json::Value::json_pointer("/tools/0/function/name")},
        {"anthropic", "anthropic", "api_key", "sk-ant-api03-0123456789", "claude-sonnet-4-5", "/anthropic/v1/messages",
         "/anthropic/v1/messages", recorded::ANTHROPIC,
         R"({"id":"msg_1","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"Hello"},)"
         R"({"type":"tool_use","id":"toolu_1","name":"fs__read","input":{"path":"a.txt"}}],"usage":{"input_tokens":3,"output_tokens":4}})",
         "x-api-key", "sk-ant-api03-0123456789", json::Value::json_pointer("/tools/0/name")},
        {"gemini", "gemini", "api_key", "AIzaSyTest0123456789", "gemini-2.5-flash",
         "/gemini/v1beta/models/gemini-2.5-flash:streamGenerateContent", "/gemini/v1beta/models/gemini-2.5-flash:generateContent",
         recorded::GEMINI,
         R"({"candidates":[{"content":{"parts":[{"text":"Hello"},{"functionCall":{"name":"fs__read","args":{"path":"a.txt"}}}]},)"
         R"("finishReason":"STOP"}],"modelVersion":"gemini-2.5-flash","responseId":"r1"})",
         "x-goog-api-key", "AIzaSyTest0123456789", json::Value::json_pointer("/tools/0/functionDeclarations/0/name")},
        {"chatgpt", "openai", "oauth", jwt, "gpt-5.6-luna", "/chatgpt/backend-api/codex/responses",
         "/chatgpt/backend-api/codex/responses", recorded::CODEX, std::string(), "Authorization", "Bearer " + jwt,
         json::Value::json_pointer("/tools/0/name")},
    };
}

class ProviderClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = ProviderStandIn::start();
        ASSERT_TRUE(started) << started.error();
        m_standin = std::move(*started);
    }
    Result<TalixProviderClient> client(const char* provider, const char* method, const std::string& secret) {
        return TalixProviderClient::verification_client(provider, method, secret, m_standin->endpoints());
    }
    std::unique_ptr<ProviderStandIn> m_standin;
};

TEST_F(ProviderClientTest, EveryRouteAnswersStreamedAndNotWithToolIdsMappedBothWays) {
    for (const auto& r : routes()) {
        for (bool streamed : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (streamed ? " streamed" : " plain"));
            const std::string path = streamed ? r.stream_path : r.plain_path;
            const bool send_stream = streamed || r.plain.empty();
            m_standin->script([&](test::HttpExchange& exchange) {
                if (exchange.request().path != path) return send_json(exchange, 404, "{}");
                if (send_stream) send_events(exchange, r.stream, 3);
                else send_json(exchange, 200, r.plain);
            });
            const std::size_t before = m_standin->server().request_count();
            auto c = client(r.provider, r.method, r.secret);
            ASSERT_TRUE(c) << c.error();
            std::string deltas;
            Result<types::ProviderChatResponse> response;
            if (streamed) {
                auto result = c->complete_stream(sample_request(r.model), [&](std::string_view d) { deltas += d; });
                ASSERT_TRUE(result) << result.error();
                EXPECT_TRUE(result->streamed);
                EXPECT_FALSE(result->fell_back);
                EXPECT_EQ(deltas, "Hello");
                response = std::move(result->response);
            } else {
                response = c->complete(sample_request(r.model));
                ASSERT_TRUE(response) << response.error();
            }
            EXPECT_EQ(response->content, std::optional<std::string>("Hello"));
            EXPECT_EQ(response->model, r.model);
            ASSERT_EQ(response->tool_calls.size(), 1u);
            EXPECT_EQ(response->tool_calls[0].name, "fs.read");
            EXPECT_EQ(response->tool_calls[0].arguments, (json::Value{{"path", "a.txt"}}));

            auto requests = m_standin->server().requests();
            ASSERT_EQ(requests.size(), before + 1);
            const auto& sent = requests.back();
            EXPECT_EQ(sent.path, path);
            EXPECT_EQ(sent.header(r.credential_header), std::optional<std::string>(r.credential_value));
            auto body = json::parse_strict(sent.body);
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(body->at(r.tool_name), "fs__read");
            EXPECT_EQ(body->dump().find("fs.read"), std::string::npos) << "a dotted id reached the wire";
            if (std::string(r.name) == "chatgpt") {
                EXPECT_EQ(sent.header("originator"), std::optional<std::string>("ondova-summit"));
                EXPECT_EQ(sent.header("chatgpt-account-id"), std::optional<std::string>("acc-42"));
                EXPECT_EQ(body->at("stream"), true);
                EXPECT_EQ(body->at("store"), false);
            }
            if (std::string(r.name) == "anthropic") {
                EXPECT_EQ(sent.header("anthropic-version"), std::optional<std::string>("2023-06-01"));
            }
            if (std::string(r.name) == "gemini") {
                EXPECT_EQ(sent.query, streamed ? "alt=sse" : "");
            }
        }
    }
}

// A user message with a picture goes over every route with the text and the
// picture in that provider's own image form; without a picture the turn keeps
// its plain text form.
constexpr std::string_view PICTURE = "iVBORw0KGgo=";

ProviderChatRequest picture_request(const std::string& model, bool picture) {
    ProviderChatRequest request;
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

struct PictureForm {
    // Where the user turn's parts sit in the body, and the part each must be.
    const char* parts;
    json::Value with_picture;
    json::Value text_only;
};

PictureForm picture_form(std::string_view route) {
    const json::Value text = {{"type", "text"}, {"text", "What is in the picture?"}};
    if (route == "anthropic")
        return {"/messages/0/content",
                json::Value::array({{{"type", "image"},
                                     {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", PICTURE}}}},
                                    text}),
                json::Value::array({text})};
    if (route == "gemini")
        return {"/contents/0/parts",
                json::Value::array({{{"text", "What is in the picture?"}},
                                    {{"inlineData", {{"mimeType", "image/png"}, {"data", PICTURE}}}}}),
                json::Value::array({{{"text", "What is in the picture?"}}})};
    const std::string url = "data:image/png;base64," + std::string(PICTURE);
    if (route == "chatgpt")
        return {"/input/0/content",
                json::Value::array({{{"type", "input_text"}, {"text", "What is in the picture?"}},
                                    {{"type", "input_image"}, {"image_url", url}}}),
                json::Value::array({{{"type", "input_text"}, {"text", "What is in the picture?"}}})};
    // OpenAI, OpenRouter and xAI: one content array of parts.
    return {"/messages/1/content",
            json::Value::array({text, {{"type", "image_url"}, {"image_url", {{"url", url}}}}}),
            "What is in the picture?"};
}

TEST_F(ProviderClientTest, EachRouteSendsAPictureInItsOwnForm) {
    for (const auto& r : routes()) {
        const PictureForm form = picture_form(r.name);
        for (bool picture : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (picture ? " with a picture" : " text only"));
            m_standin->script([&](test::HttpExchange& exchange) { send_events(exchange, r.stream, 64); });
            auto c = client(r.provider, r.method, r.secret);
            ASSERT_TRUE(c) << c.error();
            auto sent = c->complete_stream(picture_request(r.model, picture), [](std::string_view) {});
            ASSERT_TRUE(sent) << sent.error();
            auto requests = m_standin->server().requests();
            ASSERT_FALSE(requests.empty());
            auto body = json::parse_strict(requests.back().body);
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(body->at(json::Value::json_pointer(form.parts)), picture ? form.with_picture : form.text_only);
        }
    }
}

TEST_F(ProviderClientTest, AStreamAnsweredWithOneJsonBodyFallsBack) {
    m_standin->script([](test::HttpExchange& exchange) {
        send_json(exchange, 200, R"({"id":"c","choices":[{"message":{"role":"assistant","content":"Whole"}}]})");
    });
    auto c = client("openai", "api_key", "sk-test-0123456789abcdef");
    ASSERT_TRUE(c);
    int calls = 0;
    auto result = c->complete_stream(sample_request("gpt-5"), [&](std::string_view) { ++calls; });
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->streamed);
    EXPECT_TRUE(result->fell_back);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(result->response.content, std::optional<std::string>("Whole"));
}

TEST_F(ProviderClientTest, BadRepliesGiveOneRedactedSentenceAndNoCredential) {
    const std::string key = "sk-test-secret-0123456789abcdef";
    struct Case {
        const char* name;
        bool stream;
        ProviderStandIn::Script script;
        std::string error;
        // Only the stalled reply meets the time-out; every other row has to
        // reach its own sentence first, however slowly a loaded machine
        // sends the stand-in's 8 KiB.
        std::chrono::milliseconds timeout = 60s;
    };
    const std::string echo_key = R"({"error":{"message":"Incorrect API key provided: )" + key + R"(.","type":"invalid_request_error"}})";
    const Case cases[] = {
        {"401 echoing the key", false, [&](test::HttpExchange& e) { send_json(e, 401, echo_key); },
         "OpenAI rejected the credential (HTTP 401): Incorrect API key provided: [redacted]. Check the API key or sign in again."},
        {"429", true,
         [](test::HttpExchange& e) { send_json(e, 429, R"({"error":{"message":"Rate limit reached for gpt-5"}})"); },
         "OpenAI rate limit reached (HTTP 429): Rate limit reached for gpt-5. Try again later."},
        {"500 without a JSON body", false, [](test::HttpExchange& e) { e.respond({500, {}, "<html>oops</html>"}); },
         "OpenAI request failed with HTTP 500."},
        {"body over the cap", false,
         [](test::HttpExchange& e) { send_json(e, 200, std::string(R"({"pad":")") + std::string(8192, 'x') + "\"}"); },
         "OpenAI reply was cut: the reply is larger than 4 KiB."},
        {"stream over the cap", true,
         [](test::HttpExchange& e) {
             std::string body;
             while (body.size() < 8192) body += "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
             send_events(e, body, 512);
         },
         "OpenAI reply was cut: the reply is larger than 4 KiB."},
        {"stream cut before its final event", true,
         [](test::HttpExchange& e) {
             const auto body = recorded::OPENAI_CHAT;
             send_events(e, body.substr(0, body.find("data: [DONE]")));
         },
         "OpenAI stream ended before its final event."},
        {"connection dropped mid-stream", true,
         [](test::HttpExchange& e) {
             if (!e.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
             e.send_chunk(recorded::OPENAI_CHAT.substr(0, 300));
             e.reset();
         },
         ""},
        {"a stream that stalls past the silence bound", true,
         [](test::HttpExchange& e) {
             if (!e.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
             e.send_chunk(recorded::OPENAI_CHAT.substr(0, 200));
             e.pause(30s);
         },
         "OpenAI stopped sending for 0.5 s.", 500ms},
        {"no byte at all within the silence bound", true, [](test::HttpExchange& e) { e.pause(30s); },
         "OpenAI did not answer within 0.5 seconds.", 500ms},
        {"error event carrying the key", true,
         [&](test::HttpExchange& e) { send_events(e, "data: {\"error\":{\"message\":\"bad key " + key + "\"}}\n\n"); },
         "OpenAI stream reported an error: bad key [redacted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_standin->script(c.script);
        auto made = client("openai", "api_key", key);
        ASSERT_TRUE(made);
        made->max_reply_bytes = 4096;
        made->request_timeout = c.timeout;
        std::string deltas;
        Result<types::ProviderChatResponse> response;
        if (c.stream) {
            auto result = made->complete_stream(sample_request("gpt-5"), [&](std::string_view d) { deltas += d; });
            if (result) response = std::move(result->response);
            else response = fail(result.error());
        } else {
            response = made->complete(sample_request("gpt-5"));
        }
        ASSERT_FALSE(response);
        if (!c.error.empty()) EXPECT_EQ(response.error(), c.error);
        else EXPECT_TRUE(response.error().starts_with("OpenAI request failed: ")) << response.error();
        EXPECT_EQ(response.error().find(key), std::string::npos);
        EXPECT_EQ(response.error().find("0123456789abcdef"), std::string::npos);
    }
}

TEST_F(ProviderClientTest, EachProvidersErrorBodyIsReadIntoTheSentence) {
    struct Case {
        const char* provider;
        int status;
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"anthropic", 401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         "Anthropic rejected the credential (HTTP 401): invalid x-api-key. Check the API key or sign in again."},
        {"anthropic", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         "Anthropic request failed with HTTP 529: Overloaded."},
        {"gemini", 400, R"([{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}}])",
         "Gemini request failed with HTTP 400: API key not valid. Please pass a valid API key."},
        {"gemini", 429, R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})",
         "Gemini rate limit reached (HTTP 429): Resource has been exhausted. Try again later."},
        {"openrouter", 402, R"({"error":{"message":"Insufficient credits","code":402}})",
         "OpenRouter request failed with HTTP 402: Insufficient credits."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status));
        m_standin->script([&](test::HttpExchange& e) { send_json(e, c.status, c.body); });
        auto made = client(c.provider, "api_key", "k-secret-0123456789");
        ASSERT_TRUE(made);
        for (bool stream : {false, true}) {
            std::string error;
            if (stream) {
                auto failed = made->complete_stream(sample_request("m"), {});
                ASSERT_FALSE(failed);
                error = failed.error();
            } else {
                auto failed = made->complete(sample_request("m"));
                ASSERT_FALSE(failed);
                error = failed.error();
            }
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST_F(ProviderClientTest, TheCheckRunsBeforeSendingAndAfterTheAnswer) {
    m_standin->script([](test::HttpExchange& e) { send_events(e, recorded::OPENAI_CHAT); });
    auto c = client("openai", "api_key", "sk-test-0123456789abcdef");
    ASSERT_TRUE(c);
    const std::size_t before = m_standin->server().request_count();
    auto refused = c->complete_stream_checked(sample_request("gpt-5"), {}, [] { return Result<void>(fail("Run cancelled.")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Run cancelled.");
    EXPECT_EQ(m_standin->server().request_count(), before);

    int checks = 0;
    std::string deltas;
    auto late = c->complete_stream_checked(sample_request("gpt-5"), [&](std::string_view d) { deltas += d; }, [&] {
        return ++checks == 1 ? Result<void>() : Result<void>(fail("The active account changed."));
    });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "The active account changed.");
    EXPECT_EQ(deltas, "Hello");
    EXPECT_EQ(m_standin->server().request_count(), before + 1);

    auto passing = c->complete_stream_checked(sample_request("gpt-5"), {}, [] { return Result<void>(); });
    ASSERT_TRUE(passing) << passing.error();
    EXPECT_FALSE(passing->streamed);
}

ProviderEndpoints insecure_endpoints() {
    ProviderEndpoints endpoints;
    endpoints.openai = "http://api.example.test/v1";
    return endpoints;
}

TEST_F(ProviderClientTest, BuildersRefuseWithTheirSentencesAndSendNothing) {
    struct Case {
        const char* provider;
        const char* method;
        const char* secret;
        const char* error;
    };
    const Case cases[] = {
        {"openai", "password", "sk-1", "TALIX Core provider method must be api_key or oauth"},
        {"openai", "runtime", "sk-1", "TALIX Core provider method must be api_key or oauth"},
        {"openai", "api_key", "  \n", "Provider credential is empty"},
        {"openai", "oauth", "", "Provider credential is empty"},
        {"mistral", "api_key", "k", "Unsupported TALIX Core provider: mistral"},
        {"openai", "oauth", R"({"refresh_token":"r"})", "OAuth token payload did not include an access token."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.method);
        auto made = client(c.provider, c.method, c.secret);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.error);
    }
    auto insecure = TalixProviderClient::verification_client("openai", "api_key", "sk-1",
                                                             insecure_endpoints());
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error(), "The OpenAI endpoint is not allowed: use https, or http to this computer only.");

    auto source = std::make_shared<OsKeyringCredentialSource>();
    types::RuvekProviderState ready{true, "openai", "api_key", "verified", true, "gpt-5", std::string("account:1:provider:openai:secret-x")};
    const types::RuvekProviderState not_ready[] = {
        {false, "openai", "api_key", "verified", true, "gpt-5", ready.credential_ref},
        {true, "openai", "api_key", "verified", false, "gpt-5", ready.credential_ref},
        {true, "openai", "api_key", "stored_unverified", true, "gpt-5", ready.credential_ref},
        {true, "openai", "oauth", "oauth_pending", true, "gpt-5", ready.credential_ref},
    };
    for (const auto& state : not_ready) {
        auto made = TalixProviderClient::from_state_with_credentials(state, source, m_standin->endpoints());
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), "TALIX Core provider has not passed live verification");
    }
    ready.credential_ref.reset();
    auto no_ref = TalixProviderClient::from_state_with_credentials(ready, source, m_standin->endpoints());
    ASSERT_FALSE(no_ref);
    EXPECT_EQ(no_ref.error(), "TALIX Core provider credential is not stored. Connect the provider again.");

    // A blank model is refused before anything is sent.
    auto named = client("openai", "api_key", "sk-test-0123456789abcdef");
    ASSERT_TRUE(named);
    auto no_model = named->complete(sample_request(" "));
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error(), "The provider request names no model. Choose a model for TALIX Core.");
    EXPECT_EQ(m_standin->server().request_count(), 0u);
}

TEST_F(ProviderClientTest, RuntimeBindingsAndTheLocalBackEndAnswerWithTheirSentences) {
    auto source = std::make_shared<OsKeyringCredentialSource>();
    auto not_runtime = TalixProviderClient::runtime_verification_client({true, "openai", "api_key", "verified", true, "m", {}});
    ASSERT_FALSE(not_runtime);
    EXPECT_EQ(not_runtime.error(), "Runtime verification requires a runtime binding");
    struct Case {
        ProviderRunSnapshot snapshot;
        const char* error;
    };
    const Case cases[] = {
        {{"codex-runtime", "runtime", std::nullopt, "m"}, "Runtime account binding is missing"},
        {{"codex-runtime", "runtime", std::string("{not json"), "m"}, "Runtime account binding is malformed"},
        {{"codex-runtime", "runtime", std::string(R"({"runtime_id":"codex"})"), "m"}, "Runtime account binding is malformed"},
        {{"codex-runtime", "runtime",
          std::string(R"({"account_ref":"account.7","authority_revision":1,"runtime_id":"claude-code","principal":"p","binding_revision":"r","selection_required":true})"),
          "m"},
         "Runtime provider binding does not match"},
        {{"local", "local", std::nullopt, "tumbler"}, "The built-in local model is not available in this build."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto made = TalixProviderClient::from_snapshot(c.snapshot, source);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.error);
    }
}

TEST_F(ProviderClientTest, DiscoversOpenAiAndChatGptModelsAndRefusesOtherRoutes) {
    m_standin->script([](test::HttpExchange& e) {
        const auto& path = e.request().path;
        if (path == "/openai/v1/models")
            return send_json(e, 200, R"({"object":"list","data":[{"id":"gpt-5","object":"model"},{"id":"gpt-4.1","object":"model"},{"id":"gpt-5"}]})");
        if (path == "/chatgpt/backend-api/codex/models")
            return send_json(e, 200, R"({"models":[{"slug":"gpt-5.6-luna","display_name":"GPT-5.6 Luna","visibility":"list"},{"slug":"internal","visibility":"hide"}]})");
        send_json(e, 404, "{}");
    });
    auto openai = client("openai", "api_key", "sk-test-0123456789abcdef");
    ASSERT_TRUE(openai);
    auto models = openai->discover_provider_models();
    ASSERT_TRUE(models) << models.error();
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[0], model_catalog::ProviderModel::discovered("gpt-4.1", "gpt-4.1", "api_key"));
    EXPECT_EQ((*models)[1].model_id, "gpt-5");

    const std::string jwt = account_jwt("acc-7");
    auto chatgpt = client("openai", "oauth", jwt);
    ASSERT_TRUE(chatgpt);
    auto codex = chatgpt->discover_provider_models();
    ASSERT_TRUE(codex) << codex.error();
    ASSERT_EQ(codex->size(), 1u);
    EXPECT_EQ((*codex)[0], model_catalog::ProviderModel::discovered("gpt-5.6-luna", "GPT-5.6 Luna", "oauth"));
    const auto sent = m_standin->server().requests().back();
    EXPECT_EQ(sent.header("chatgpt-account-id"), std::optional<std::string>("acc-7"));
    EXPECT_EQ(sent.header("originator"), std::optional<std::string>("ondova-summit"));

    for (const char* provider : {"anthropic", "gemini", "xai", "openrouter"}) {
        SCOPED_TRACE(provider);
        auto other = client(provider, "api_key", "k-0123456789");
        ASSERT_TRUE(other);
        auto refused = other->discover_provider_models();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Live model discovery is not available for this provider route yet");
    }
}

TEST_F(ProviderClientTest, ChatGptDiscoveryFallsBackToTheCodexToolsCache) {
    m_standin->script([](test::HttpExchange& e) { send_json(e, 500, R"({"detail":"down"})"); });
    auto home = test::TempDir::create("talix-codex-home");
    ASSERT_TRUE(home);
    test::ScopedEnv env;
    env.set("CODEX_HOME", home->path().string());
    auto chatgpt = client("openai", "oauth", account_jwt("acc-7"));
    ASSERT_TRUE(chatgpt);
    auto failed = chatgpt->discover_provider_models();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ChatGPT backend request failed with HTTP 500: down.");

    ASSERT_TRUE(home->write_file("models_cache.json", R"({"models":[{"slug":"gpt-5-codex","display_name":"Codex"}]})"));
    auto cached = chatgpt->discover_provider_models();
    ASSERT_TRUE(cached) << cached.error();
    ASSERT_EQ(cached->size(), 1u);
    EXPECT_EQ((*cached)[0].model_id, "gpt-5-codex");
}

}  // namespace client_test
}  // namespace talix::ruvek::provider
