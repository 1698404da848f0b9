// The OpenAI-compatible server route: its address check, the bounded model
// list, and the client against the real llama.cpp llama-server (streamed
// answers, a request with tools the server refuses, a stop while the server
// is silent), with loopback stand-ins in the wire format for what the real
// server cannot be made to do (10,000 models, a redirect, an endless or
// oversized stream, invalid JSON).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ruvek/provider/client.h"
#include "ruvek/provider/compatible_server.h"
#include "support/http_server.h"
#include "support/llama_server.h"
#include "support/strict_model_server.h"
#include "support/tools_refusing_server.h"

namespace talix::ruvek::provider {
namespace compatible_server_test {

using namespace std::chrono_literals;

TEST(CompatibleServerAddress, AcceptsHttpOnlyNearbyAndRefusesCredentials) {
    struct Case {
        const char* address;
        const char* kept;     // nullptr: refused
        const char* refusal;  // part of the sentence
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1", ""},
        {"  HTTP://LocalHost:11434/v1/ ", "http://localhost:11434/v1", ""},
        {"http://192.168.1.20:1234/v1", "http://192.168.1.20:1234/v1", ""},
        {"http://10.0.0.5/v1", "http://10.0.0.5/v1", ""},
        {"http://172.20.1.1:8000/v1", "http://172.20.1.1:8000/v1", ""},
        {"http://[::1]:8080/v1", "http://[::1]:8080/v1", ""},
        {"http://[fd00::1]:8080/v1", "http://[fd00::1]:8080/v1", ""},
        {"https://models.example.com/v1", "https://models.example.com/v1", ""},
        {"http://172.32.0.1/v1", nullptr, "Plain http is allowed only"},
        {"http://8.8.8.8/v1", nullptr, "Plain http is allowed only"},
        {"http://models.example.com/v1", nullptr, "Plain http is allowed only"},
        {"http://[::ffff:8.8.8.8]/v1", nullptr, "Plain http is allowed only"},
        {"http://user:secret@127.0.0.1:8080/v1", nullptr, "put the key in its field"},
        {"https://sk-abc@models.example.com/v1", nullptr, "put the key in its field"},
        {"ftp://127.0.0.1/v1", nullptr, "must begin with http:// or https://"},
        {"file:///etc/passwd", nullptr, "must begin with http:// or https://"},
        {"http://127.0.0.1:8080/v1?x=1", nullptr, "query or a fragment"},
        {"http://127.0.0.1:8080/v1 bad", nullptr, "space or a control character"},
        {"", nullptr, "Enter the server's base address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto kept = check_compatible_server_address(c.address);
        if (c.kept) {
            ASSERT_TRUE(kept) << kept.error();
            EXPECT_EQ(*kept, c.kept);
        } else {
            ASSERT_FALSE(kept);
            EXPECT_NE(kept.error().find(c.refusal), std::string::npos) << kept.error();
        }
    }
    EXPECT_FALSE(check_compatible_server_address("http://127.0.0.1/" + std::string(3000, 'a')));
}

TEST(CompatibleServerModels, ReadsBothShapesBoundedAndSkipsBadIds) {
    struct Case {
        std::string body;
        std::vector<std::string> ids;
        std::size_t listed;
        bool ok;
    };
    const std::vector<Case> cases = {
        {R"({"object":"list","data":[{"id":"b"},{"id":"a"},{"id":"b"}]})", {"b", "a"}, 2, true},
        {R"({"models":[{"name":"llama3:8b","model":"llama3:8b"},{"name":"qwen"}]})", {"llama3:8b", "qwen"}, 2, true},
        {R"({"data":[{"id":""},{"id":"  "},{"id":"bad\u0007id"},7,{"id":5},{"id":"ok"}]})", {"ok"}, 1, true},
        {R"({"data":[]})", {}, 0, true},
        {R"({"data":{"id":"x"}})", {}, 0, false},
        {"not json", {}, 0, false},
        {R"([{"id":"x"}])", {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto list = parse_compatible_models(c.body, "The server");
        ASSERT_EQ(static_cast<bool>(list), c.ok);
        if (!c.ok) {
            EXPECT_EQ(list.error(), "The server model list is not JSON.");
            continue;
        }
        EXPECT_EQ(list->ids, c.ids);
        EXPECT_EQ(list->listed, c.listed);
    }

    std::string many = R"({"data":[)";
    for (int i = 0; i < 10'000; ++i) many += fmt::format("{}{{\"id\":\"model-{:05}\"}}", i ? "," : "", i);
    many += "]}";
    auto list = parse_compatible_models(many, "The server");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->listed, 10'000u);
    EXPECT_EQ(list->ids.size(), MAX_COMPATIBLE_MODELS);
    EXPECT_TRUE(list->truncated());
    EXPECT_EQ(list->ids.back(), fmt::format("model-{:05}", MAX_COMPATIBLE_MODELS - 1));
    EXPECT_FALSE(parse_compatible_models(std::string(MAX_COMPATIBLE_MODELS_BYTES + 1, ' '), "The server"));
}

types::ProviderChatRequest hello(bool with_tool = false, std::string model = "tiny") {
    types::ProviderChatRequest r;
    r.model = std::move(model);
    r.messages.push_back({"user", std::string("Say hello."), {}, std::nullopt});
    if (with_tool) {
        types::ProviderToolDefinition tool;
        tool.name = "workspace.read_file";
        tool.description = "Reads a file.";
        tool.parameters = json::Value::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
        r.tools.push_back(tool);
    }
    return r;
}

class CompatibleLlamaServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = test::LlamaServer::start(16, 512, "tiny");
        if (started) s_server = started->release();
        else s_error = started.error();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_server, nullptr) << s_error; }
    static TalixProviderClient client() {
        auto c = TalixProviderClient::compatible_server_client(s_server->base_url(), SecretString(), "tiny");
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return std::move(*c);
    }
    static inline test::LlamaServer* s_server = nullptr;
    static inline std::string s_error;
};

TEST_F(CompatibleLlamaServer, ListsItsModelAndStreamsAnAnswerWithoutAKey) {
    auto c = client();
    auto models = c.discover_provider_models();
    ASSERT_TRUE(models) << models.error();
    ASSERT_FALSE(models->empty());
    EXPECT_EQ(models->front().model_id, "tiny");

    std::string joined;
    auto result = c.complete_stream(hello(), [&](std::string_view piece) { joined += piece; });
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->streamed);
    EXPECT_FALSE(result->answered_without_tools);
    ASSERT_TRUE(result->response.content.has_value());
    EXPECT_EQ(joined, *result->response.content);
    EXPECT_EQ(result->response.provider, "openai_compatible");
}

// The real server describes its model at /props: the tiny text model reads
// no images, and that is an answer, not silence.
TEST_F(CompatibleLlamaServer, SaysWhetherItsModelReadsImages) {
    EXPECT_EQ(client().compatible_model_reads_images("tiny"), std::optional<bool>(false));
}

TEST_F(CompatibleLlamaServer, ARequestWithToolsIsTakenAsItIs) {
    auto c = client();
    std::string joined;
    auto result = c.complete_stream(hello(true), [&](std::string_view piece) { joined += piece; });
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->answered_without_tools);
    EXPECT_TRUE(result->response.content.has_value() || !result->response.tool_calls.empty());
}

TEST_F(CompatibleLlamaServer, StopEndsARequestTheSilentServerHolds) {
    auto c = client();
    ASSERT_TRUE(s_server->pause());
    std::atomic<bool> stopped = false;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stopped = true;
    });
    std::string joined;
    auto result = c.complete_stream_checked(
        hello(), [&](std::string_view piece) { joined += piece; }, {},
        [&]() -> Result<void> {
            if (stopped) return fail("The run was stopped.");
            return {};
        });
    stopper.join();
    ASSERT_TRUE(s_server->resume());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The run was stopped.");
    EXPECT_TRUE(joined.empty());
}

// A stand-in in the server's wire format for the replies the real server
// cannot be made to give.
class CompatibleStandIn : public ::testing::Test {
protected:
    void start(test::HttpHandler handler) {
        auto server = test::HttpServer::start_http(std::move(handler));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
    }
    TalixProviderClient client(std::string key = "sk-local-secret") {
        auto c = TalixProviderClient::compatible_server_client(m_server->url("/v1"), SecretString(key), "m");
        EXPECT_TRUE(c) << (c ? "" : c.error());
        c->request_timeout = 5s;
        c->max_reply_bytes = 64 * 1024;
        return std::move(*c);
    }
    std::unique_ptr<test::HttpServer> m_server;
};

TEST_F(CompatibleStandIn, BadRepliesEndWithASentence) {
    struct Case {
        const char* name;
        std::function<void(test::HttpExchange&)> reply;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"redirect to another host",
         [](test::HttpExchange& e) {
             e.respond({307, {{"Location", "http://192.168.1.2:9/v1/chat/completions"}}, ""});
         },
         "request failed with HTTP 307"},
        {"invalid JSON",
         [](test::HttpExchange& e) { e.respond({200, {{"Content-Type", "application/json"}}, "{not json"}); },
         "OpenAI-compatible server"},
        {"a stream over the bound",
         [](test::HttpExchange& e) {
             if (!e.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
             const std::string event =
                 "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(1000, 'x') + "\"}}]}\n\n";
             for (int i = 0; i < 1000; ++i)
                 if (!e.send_chunk(event)) return;
             e.end_chunked();
         },
         "larger than"},
        {"an endless stream of keep-alives",
         [](test::HttpExchange& e) {
             if (!e.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
             e.send_chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"partial\"}}]}\n\n");
             while (e.send_chunk(": keep-alive\n\n") && e.pause(100ms)) {
             }
         },
         "OpenAI-compatible server did not finish within 1 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen_keys;
        std::mutex mutex;
        start([&](test::HttpExchange& e) {
            {
                std::lock_guard lock(mutex);
                seen_keys.push_back(e.request().header("Authorization").value_or(""));
            }
            c.reply(e);
        });
        auto cl = client();
        // Bytes keep coming, so only the whole request's bound ends it.
        if (std::string_view(c.name) == "an endless stream of keep-alives") cl.transfer_limit = 1s;
        std::string joined;
        auto result = cl.complete_stream(hello(), [&](std::string_view piece) { joined += piece; });
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.sentence), std::string::npos) << result.error();
        EXPECT_EQ(result.error().find("sk-local-secret"), std::string::npos);
        std::lock_guard lock(mutex);
        // One request only: a redirect is never followed with the key.
        EXPECT_EQ(seen_keys.size(), 1u);
        m_server.reset();
    }
}

TEST_F(CompatibleStandIn, AServerThatRefusesToolsIsAskedOnceMoreWithoutThem) {
    auto server = test::ToolsRefusingServer::start("m", "hi");
    ASSERT_TRUE(server) << server.error();
    auto c = TalixProviderClient::compatible_server_client((*server)->base_url(), SecretString(std::string("sk-local-secret")), "m");
    ASSERT_TRUE(c) << c.error();
    c->request_timeout = 5s;
    auto result = c->complete_stream(hello(true), [](std::string_view) {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->answered_without_tools);
    EXPECT_EQ(result->response.content, "hi");
    EXPECT_EQ((*server)->had_tools(), (std::vector<bool>{true, false}));
}

TEST_F(CompatibleStandIn, TenThousandModelsAreBounded) {
    start(test::respond_with([](const test::HttpRequest&) {
        std::string body = R"({"data":[)";
        for (int i = 0; i < 10'000; ++i) body += fmt::format("{}{{\"id\":\"model-{:05}\"}}", i ? "," : "", i);
        return test::HttpResponse{200, {{"Content-Type", "application/json"}}, body + "]}"};
    }));
    auto c = client("");
    c.max_reply_bytes = 8 * 1024 * 1024;
    auto models = c.discover_provider_models();
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(models->size(), MAX_COMPATIBLE_MODELS);
    EXPECT_EQ(models->front().model_id, "model-00000");
}

// Regression: whether a model reads images was decided by substrings of the
// provider's name, and "openai" also matched "openai_compatible", so a model
// server's own vision model never got an image (and its other models were
// judged by OpenAI's families). A model server's models read images when the
// server or the user said so.
TEST(ModelImageInput, TheCatalogDecidesForCloudModelsAndTheSavedServerForItsOwn) {
    set_compatible_server_lookup([](std::string_view ref) -> Result<CompatibleServer> {
        if (ref != "desk") return fail("The OpenAI-compatible server of this conversation is no longer saved.");
        return CompatibleServer{"http://127.0.0.1:9/v1", "Desk", false, {"llava:7b"}};
    });
    struct Case {
        const char* provider;
        const char* method;
        const char* model;
        bool reads;
        std::optional<std::string> server = std::nullopt;
    };
    const Case cases[] = {
        {"openai", "api_key", "gpt-5.4", true},
        {"openai", "oauth", "gpt-5.6-luna", true},
        {"openai", "api_key", "gpt-4.1-mini", true},
        {"openai", "api_key", "o3-mini", false},
        {"openai", "api_key", "gpt-3.5-turbo", false},
        {"anthropic", "api_key", "claude-sonnet-4-20250514", true},
        {"anthropic", "api_key", "claude-3-5-haiku-20241022", true},
        {"anthropic", "api_key", "claude-2.1", false},
        {"gemini", "api_key", "gemini-2.5-flash", true},
        {"gemini", "oauth", "gemini-1.0-pro", false},
        {"grok", "api_key", "grok-4", true},
        {"grok", "api_key", "grok-3-mini", false},
        {"openrouter", "api_key", "anthropic/claude-sonnet-4", true},
        {"openrouter", "api_key", "google/gemini-2.5-flash", true},
        {"openrouter", "api_key", "meta-llama/llama-3-8b-instruct", false},
        {"local", "local", "qwen2.5-0.5b-instruct", false},
        {"codex", "runtime", "gpt-5.4", false},
        {"openai", "api_key", "  GPT-5.4  ", true},
        {"openai_compatible", "api_key", "gpt-4o", false, "desk"},
        {"openai_compatible", "api_key", "llava:7b", true, "desk"},
        {"openai_compatible", "api_key", "llava:7b", false, "gone"},
        {"openai_compatible", "api_key", "llava:7b", false},
        {"openai-compatible-llava", "api_key", "gpt-4o", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.model);
        EXPECT_EQ(model_reads_images(c.provider, c.method, c.model, c.server), c.reads);
    }
    set_compatible_server_lookup({});
}

TEST(ModelImageInput, AServersDescriptionIsReadBoundedAndSaysNothingWhenItDoesNot) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<bool> llama;
        std::optional<bool> ollama;
    };
    const std::vector<Case> cases = {
        {"llama.cpp with vision", R"({"modalities":{"vision":true,"audio":false},"n_ctx":4096})", true, std::nullopt},
        {"llama.cpp without", R"({"modalities":{"vision":false}})", false, std::nullopt},
        {"Ollama with vision", R"({"capabilities":["completion","vision"],"template":"{{ .Prompt }}"})",
         std::nullopt, true},
        {"Ollama without", R"({"capabilities":["completion","tools"]})", std::nullopt, false},
        {"a vision that is not a boolean", R"({"modalities":{"vision":"yes"},"capabilities":"vision"})",
         std::nullopt, std::nullopt},
        {"not JSON", "<html>404</html>", std::nullopt, std::nullopt},
        {"too deep", std::string(100, '[') + std::string(100, ']'), std::nullopt, std::nullopt},
        {"too large", R"({"capabilities":["vision"],"x":")" + std::string(MAX_MODEL_DESCRIPTION_BYTES, 'a') + "\"}",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_llama_server_vision(c.body), c.llama);
        EXPECT_EQ(parse_ollama_show_vision(c.body), c.ollama);
    }
}

// The stand-in as strict as Ollama and vLLM, answering slowly, without end
// or not at all.
class StrictStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = test::StrictModelServer::start("qwen2.5:7b", "Hello there.");
        ASSERT_TRUE(started) << started.error();
        m_server = std::move(*started);
    }
    TalixProviderClient client() {
        auto c = TalixProviderClient::compatible_server_client(m_server->base_url(), SecretString(), "qwen2.5:7b");
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return std::move(*c);
    }
    std::unique_ptr<test::StrictModelServer> m_server;
};

TEST_F(StrictStandIn, OllamasDescriptionOfItsModelSaysWhetherItReadsImages) {
    auto c = client();
    EXPECT_EQ(c.compatible_model_reads_images("qwen2.5:7b"), std::optional<bool>(false));
    m_server->set_capabilities({"completion", "vision"});
    EXPECT_EQ(c.compatible_model_reads_images("qwen2.5:7b"), std::optional<bool>(true));
    // A model it does not serve: it says nothing of it.
    EXPECT_EQ(c.compatible_model_reads_images("llava:7b"), std::nullopt);
}

// Regression: a server answering a token a second was cut at the client's
// time limit while it still streamed, since the limit bounded the whole
// transfer; the limit is now the peer's silence.
TEST_F(StrictStandIn, AStreamLongerThanTheSilenceBoundEndsWhileTheServerKeepsSending) {
    m_server->set_reply(test::StrictModelServer::Reply::drip, 5ms);
    auto c = client();
    c.request_timeout = 400ms;
    const auto started = std::chrono::steady_clock::now();
    std::string joined;
    auto result = c.complete_stream(hello(false, "qwen2.5:7b"), [&](std::string_view piece) { joined += piece; });
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(joined, "Hello there.");
    // Several silence bounds long: the bound was never on the whole answer.
    EXPECT_GT(took, 2 * c.request_timeout);
}

TEST_F(StrictStandIn, SilenceIsToldApartFromNoAnswerAndFromAnAnswerWithoutEnd) {
    using Reply = test::StrictModelServer::Reply;
    struct Case {
        const char* name;
        Reply reply;
        std::chrono::milliseconds interval;
        std::chrono::milliseconds silence;
        std::chrono::milliseconds whole;
        const char* sentence;
    };
    const Case cases[] = {
        {"nothing at all", Reply::silent, 0ms, 500ms, 60s,
         "OpenAI-compatible server did not answer within 0.5 seconds."},
        {"a first byte, then silence", Reply::drip, 30s, 500ms, 60s,
         "OpenAI-compatible server stopped sending for 0.5 s."},
        {"a stream that never ends", Reply::endless, 10ms, 500ms, 1500ms,
         "OpenAI-compatible server did not finish within 1.5 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server->set_reply(c.reply, c.interval);
        auto cl = client();
        cl.request_timeout = c.silence;
        cl.transfer_limit = c.whole;
        auto result = cl.complete_stream(hello(false, "qwen2.5:7b"), [](std::string_view) {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.sentence);
    }
}

// Regression: Stop against a server that drips a byte a second ended the run
// only when the next byte came (about a second later), since libcurl's own
// loop calls back about once a second while the peer is silent.
TEST_F(StrictStandIn, StopEndsTheRequestWithoutWaitingForTheServersNextByte) {
    m_server->set_reply(test::StrictModelServer::Reply::drip, 1000ms);
    auto c = client();
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> bytes_at_stop = 0;
    std::chrono::steady_clock::time_point stopped_at;
    std::jthread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (m_server->bytes_sent() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // Half-way between two bytes.
        std::this_thread::sleep_for(300ms);
        bytes_at_stop = m_server->bytes_sent();
        stopped_at = std::chrono::steady_clock::now();
        stop = true;
    });
    auto result = c.complete_stream_checked(hello(false, "qwen2.5:7b"), [](std::string_view) {}, {}, [&]() -> Result<void> {
        if (stop) return fail("The run was stopped.");
        return {};
    });
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The run was stopped.");
    // It ended before the next byte could come, whatever the load.
    EXPECT_LT(ended - stopped_at, 600ms);
    EXPECT_LE(m_server->bytes_sent(), bytes_at_stop + 1);
}

}  // namespace compatible_server_test
}  // namespace talix::ruvek::provider
