// The pieces under the clients: event framing, tool names, redaction, the
// ChatGPT backend's headers, account id and audience check, routes, and the
// Codex tool's model cache.
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "ruvek/provider/client.h"
#include "ruvek/provider/openai_codex.h"
#include "ruvek/provider/redact.h"
#include "ruvek/provider/route.h"
#include "ruvek/provider/sse.h"
#include "ruvek/provider/tool_names.h"
#include "support/credential_samples.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::ruvek::provider {
namespace wire_helpers_test {

std::vector<SseEvent> frame(std::string_view text, std::size_t step, std::size_t max = DEFAULT_MAX_SSE_EVENT_BYTES,
                            std::string* error = nullptr) {
    SseFramer framer(max);
    std::vector<SseEvent> events;
    auto handler = [&](SseEvent&& event) -> Result<void> {
        events.push_back(std::move(event));
        return {};
    };
    if (step == 0) step = text.size();
    for (std::size_t at = 0; at < text.size(); at += step) {
        if (auto fed = framer.feed(text.substr(at, step), handler); !fed) {
            if (error) *error = fed.error();
            return events;
        }
    }
    (void)framer.finish(handler);
    return events;
}

TEST(SseFramer, FramesEventsWhateverTheLineEndsAndPieceSizes) {
    const std::string text =
        ": comment\r\n"
        "event: first\r\n"
        "data: one\r\n"
        "data:two\r\n"
        "id: 7\r\n"
        "retry: 100\r\n"
        "\r\n"
        "data\n"
        "\n"
        "event: lost\n"
        "\n"
        "data:  three\r"
        "\r"
        "data: last";
    for (std::size_t step = 0; step <= text.size(); ++step) {
        SCOPED_TRACE(step);
        auto events = frame(text, step);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].event, "first");
        EXPECT_EQ(events[0].data, "one\ntwo");
        EXPECT_EQ(events[1].event, "");
        EXPECT_EQ(events[1].data, "");
        // An event with no data is dropped and so is its name.
        EXPECT_EQ(events[2].event, "");
        EXPECT_EQ(events[2].data, " three");
        EXPECT_EQ(events[3].data, "last");
    }
}

TEST(SseFramer, RefusesAnEventOverItsLimit) {
    std::string error;
    auto events = frame("data: 0123456789\n\ndata: 01234567890123456789\n\n", 3, 16, &error);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(error, "The provider stream sent an event larger than 16 bytes.");
    error.clear();
    frame("data: 0123456789\ndata: 0123456789\n\n", 0, 24, &error);
    EXPECT_EQ(error, "The provider stream sent an event larger than 24 bytes.");
}

TEST(ToolNames, MapIdsToLegalNamesAndBackAndRefuseTwoIdsForOneName) {
    EXPECT_EQ(api_tool_name("fs.read"), "fs__read");
    EXPECT_EQ(api_tool_name("mcp.my server.search"), "mcp__my_server__search");
    EXPECT_EQ(api_tool_name("7zip"), "_7zip");
    const std::string long_id = "mcp." + std::string(80, 'x') + ".tool";
    const std::string long_name = api_tool_name(long_id);
    EXPECT_EQ(long_name.size(), 64u);
    EXPECT_NE(long_name, api_tool_name("mcp." + std::string(80, 'x') + ".other"));

    types::ProviderChatRequest request;
    request.tools = {{"fs.read", "", {}}, {"mcp.git.log", "", {}}, {long_id, "", {}}};
    request.messages.push_back({"assistant", std::nullopt, {{"c1", "shell.run", {}}}, std::nullopt});
    auto map = ToolNameMap::for_request(request);
    ASSERT_TRUE(map) << map.error();
    for (const std::string id : {"fs.read", "mcp.git.log", "shell.run"}) EXPECT_EQ(map->to_id(map->to_api(id)), id);
    EXPECT_EQ(map->to_id(long_name), long_id);
    EXPECT_EQ(map->to_id("unknown_tool"), "unknown_tool");

    request.tools.push_back({"fs__read", "", {}});
    auto clash = ToolNameMap::for_request(request);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "Tool ids 'fs.read' and 'fs__read' both map to the provider tool name 'fs__read'.");
}

TEST(RedactSensitive, ReplacesKnownSecretsAndCredentialShapes) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    };
    const Case cases[] = {
        {"Authorization: Bearer abc.def-123", {}, "Authorization: Bearer [redacted]"},
        {"sent bearer tok_9f8e7d6c5b4a", {}, "sent bearer [redacted]"},
        {"invalid x-api-key: my-key-value here", {}, "invalid x-api-key: [redacted] here"},
        {R"({"access_token":"at-123","refresh_token": "rt-456","client_secret":"cs"})", {},
         R"({"access_token":"[redacted]","refresh_token": "[redacted]","client_secret":"[redacted]"})"},
        {"api_key=abc123&password=hunter2", {}, "api_key=[redacted]&password=[redacted]"},
        {"Incorrect API key provided: sk-proj-abcdefghijklmnopqrstuvwxyz.", {},
         "Incorrect API key provided: [redacted]."},
        {"key xai-ABCDEFGH12345678 and AIzaSyA1234567890abcdefgh", {}, "key [redacted] and [redacted]"},
        {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlc2lnbmF0dXJl", {},
         "token [redacted]"},
        {"the custom value s3cr3t-value leaked", {"s3cr3t-value", "  ", ""}, "the custom value [redacted] leaked"},
        {"short words stay: model gpt-5 at https://api.openai.com/v1/chat", {},
         "short words stay: model gpt-5 at https://api.openai.com/v1/chat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_sensitive(c.text, c.secrets), c.expected);
    }
}

// The opaque-word rule hid ordinary content a user asks the assistant to
// read: commit ids, digests and UUIDs. Those stay; every credential shape,
// prefix, JWT and bearer value is still hidden.
TEST(RedactSensitive, KeepsDigestsAndUuidsButNotCredentials) {
    struct Case {
        std::string name;
        std::string text;
        bool kept;
    };
    const Case cases[] = {
        {"40-hex commit id", "checked out 9fceb02d0ae598e95dc970b74767f19372d61af8 on main", true},
        {"SHA-256 sum", "sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  empty.txt", true},
        {"MD5 sum in capitals", "md5 D41D8CD98F00B204E9800998ECF8427E", true},
        {"UUID", "request 550e8400-e29b-41d4-a716-446655440000 failed", true},
        {"upper-case UUID", "id 550E8400-E29B-41D4-A716-446655440000", true},
        {"48 hex digits", "key 0123456789abcdef0123456789abcdef0123456789abcdef", false},
        {"UUID with a wrong group", "id 550e8400-e29b-41d4-a716-44665544000z9", false},
        {"provider key", "key sk-proj-0123456789abcdef0123456789abcdef", false},
        {"GitHub token", "ghp_0123456789abcdef0123456789abcdef0123", false},
        {"mixed opaque secret", "token value Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0", false},
        {"JWT", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlc2lnbmF0dXJl", false},
        {"bearer hex value", "Authorization: Bearer 9fceb02d0ae598e95dc970b74767f19372d61af8", false},
        {"named hex value", "api_key=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = redact_sensitive(c.text);
        if (c.kept) {
            EXPECT_EQ(out, c.text);
        } else {
            EXPECT_NE(out.find("[redacted]"), std::string::npos) << out;
        }
    }
}

// Regression: passwords inside URLs, Azure keys and OpenSSH key bodies
// passed the provider error screen.
TEST(RedactSensitive, EveryTypedCredentialShapeIsReplaced) {
    for (const auto& sample : talix::test::typed_credentials()) {
        SCOPED_TRACE(sample.label);
        const std::string out = redact_sensitive(sample.text);
        EXPECT_EQ(out.find(sample.secret_line()), std::string::npos) << out;
    }
}

std::string jwt_with(const json::Value& claims) {
    return "eyJhbGciOiJSUzI1NiJ9." + crypto::base64url_encode(claims.dump()) + ".c2lnbmF0dXJl";
}

TEST(OpenAiCodex, ReadsTheAccountIdOnlyFromTheNamespacedClaim) {
    EXPECT_EQ(openai_chatgpt_account_id(jwt_with({{"https://api.openai.com/auth", {{"chatgpt_account_id", "acc-1"}}}})),
              std::optional<std::string>("acc-1"));
    for (const std::string& token :
         {jwt_with({{"https://api.openai.com/auth", {{"chatgpt_account_id", "  "}}}}),
          jwt_with({{"https://api.openai.com/auth", {{"chatgpt_account_id", 5}}}}),
          jwt_with({{"chatgpt_account_id", "acc-1"}}), jwt_with({{"https://api.openai.com/auth", "acc-1"}}),
          std::string("not-a-jwt"), std::string("a.!!!.c"), std::string("a.") + crypto::base64url_encode("[1]") + ".c"}) {
        SCOPED_TRACE(token);
        EXPECT_FALSE(openai_chatgpt_account_id(token));
    }
}

TEST(OpenAiCodex, HeadersAndAudienceCheck) {
    auto headers = openai_codex_headers(std::string("acc-1"));
    ASSERT_TRUE(headers);
    EXPECT_EQ(*headers, (HeaderList{{"originator", "ondova-summit"},
                                    {"OpenAI-Beta", "responses=experimental"},
                                    {"accept", "text/event-stream"},
                                    {"chatgpt-account-id", "acc-1"}}));
    EXPECT_EQ(openai_codex_headers(std::nullopt)->size(), 3u);
    for (const std::string bad : {"acc\r\nx: y", " ", "a\x7f"}) {
        auto refused = openai_codex_headers(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "ChatGPT account id is not a valid header value");
    }
    EXPECT_EQ(openai_codex_verification_payload().dump(),
              R"({"model":"gpt-5.6-luna","stream":true,"store":false,"instructions":"Reply with only the word ok.",)"
              R"("input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"ok"}]}]})");
}

TEST(ProviderRoute, NamesEachRouteAndRefusesOthers) {
    const std::pair<const char*, const char*> cases[] = {
        {"OpenAI", "openai"},   {"openrouter", "openrouter"}, {"xAI", "grok"}, {"Grok", "grok"}, {"api.x.ai", "grok"},
        {"anthropic", "anthropic"}, {"Claude", "anthropic"},  {"Google Gemini", "gemini"},
    };
    for (auto [name, label] : cases) {
        SCOPED_TRACE(name);
        auto route = ProviderRoute::from_provider(name);
        ASSERT_TRUE(route) << route.error();
        EXPECT_EQ(route->label(), label);
    }
    auto none = ProviderRoute::from_provider("mistral");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Unsupported TALIX Core provider: mistral");
}

TEST(CodexCliModels, ReadsTheCacheUnderCodexHomeAndRefusesABadOne) {
    auto dir = test::TempDir::create("talix-codex-home");
    ASSERT_TRUE(dir);
    test::ScopedEnv env;
    env.set("CODEX_HOME", dir->path().string());

    auto missing = codex_cli_provider_models("oauth");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Unable to read the Codex CLI model cache: the file " +
                                   (dir->path() / "models_cache.json").string() + " cannot be opened");

    struct Case {
        const char* text;
        std::string error;
    };
    const Case bad[] = {
        {"{\"models\": [", "Unable to read the Codex CLI model cache: invalid JSON: unexpected end of input at byte 12"},
        {"{\"fetched_at\": \"x\"}", "Unable to read the Codex CLI model cache: it holds no model list"},
        {"[]", "Unable to read the Codex CLI model cache: it holds no model list"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(dir->write_file("models_cache.json", c.text));
        auto models = codex_cli_provider_models("oauth");
        ASSERT_FALSE(models);
        EXPECT_EQ(models.error(), c.error);
    }

    ASSERT_TRUE(dir->write_file("models_cache.json", R"({"fetched_at":"2026-01-01T00:00:00Z","etag":"x","models":[
        {"slug":"gpt-5.6-luna","display_name":"GPT-5.6 Luna","visibility":"list"},
        {"slug":"codex-hidden","display_name":"Hidden","visibility":"hide"},
        {"slug":"gpt-5-codex"},
        {"display_name":"no slug"},
        {"slug":"gpt-5.6-luna","display_name":"again"}]})"));
    auto models = codex_cli_provider_models("oauth");
    ASSERT_TRUE(models) << models.error();
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[0], model_catalog::ProviderModel::discovered("gpt-5-codex", "gpt-5-codex", "oauth"));
    EXPECT_EQ((*models)[1], model_catalog::ProviderModel::discovered("gpt-5.6-luna", "GPT-5.6 Luna", "oauth"));

    env.unset("CODEX_HOME");
    env.set("HOME", dir->path().string());
    ASSERT_TRUE(dir->write_file(".codex/models_cache.json", R"({"models":[{"slug":"from-home"}]})"));
    auto from_home = codex_cli_provider_models("api_key");
    ASSERT_TRUE(from_home) << from_home.error();
    ASSERT_EQ(from_home->size(), 1u);
    EXPECT_EQ((*from_home)[0].supported_auth_modes, std::vector<std::string>{"api_key"});
}

}  // namespace wire_helpers_test
}  // namespace talix::ruvek::provider
