// The live provider check against a loopback HTTPS stand-in of the provider
// endpoints: which endpoint each provider name and method reaches with which
// authentication, the failure sentences and the provider's detail, the test
// prompt and its model evidence, the ChatGPT audience, transport failures,
// and that the secret never comes back in a text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.h"
#include "provider_standin.h"
#include "providers/provider_verification.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::providers {
namespace provider_verification_test {

using test::ProviderStandIn;

constexpr const char* SECRET = "k3y-Secret-Value-1234567890";

ProviderSetupState setup(std::string provider, std::string method) {
    ProviderSetupState state = default_provider_state_for_account(7);
    state.provider = std::move(provider);
    state.method = std::move(method);
    return state;
}

class ProviderVerification : public ::testing::Test {
protected:
    void SetUp() override {
        auto standin = ProviderStandIn::start();
        ASSERT_TRUE(standin) << standin.error();
        m_standin = std::move(*standin);
    }

    Result<ProviderCheckResult> check(const std::string& provider, const std::string& method,
                                      const std::string& secret = SECRET) {
        return verify_provider_live(setup(provider, method), "account:7:provider:x:secret-1", secret,
                                    m_standin->settings());
    }

    std::string url(const std::string& path) const { return m_standin->origin() + path; }

    std::unique_ptr<ProviderStandIn> m_standin;
};

TEST_F(ProviderVerification, EachProviderNameReachesItsOwnEndpointWithItsOwnAuthentication) {
    for (const char* target : {"GET /api/v1/models", "GET /v1/models?limit=1", "GET /v1beta/models", "GET /v1/models",
                               "POST /backend-api/codex/responses"})
        m_standin->on_json(target, 401, "{}");
    struct Case {
        std::string provider;
        std::string method;
        std::string request;  // "" when nothing may be sent
        std::string auth_header;
        std::string auth_value;
        std::string message;
    };
    const std::string tail = " TALIX Core remains unavailable.";
    const Case cases[] = {
        {"My OpenRouter proxy", "api_key", "GET /api/v1/models", "Authorization", std::string("Bearer ") + SECRET,
         "Provider live verification failed against OpenRouter API model catalog (" + url("/api/v1/models") +
             ") with HTTP 401." + tail},
        {"GOOGLE", "api_key", "GET /v1beta/models", "x-goog-api-key", SECRET,
         "Provider live verification failed against Gemini API model catalog (" + url("/v1beta/models") +
             ") with HTTP 401." + tail},
        {"grok", "api_key", "GET /v1/models", "Authorization", std::string("Bearer ") + SECRET,
         "Provider live verification failed against xAI API model catalog (" + url("/v1/models") +
             ") with HTTP 401." + tail},
        {"openai-anthropic", "api_key", "GET /v1/models?limit=1", "x-api-key", SECRET,
         "Provider live verification failed against Anthropic API model catalog (" + url("/v1/models?limit=1") +
             ") with HTTP 401." + tail},
        {"openai", "OAuth", "GET /v1/models", "Authorization", std::string("Bearer ") + SECRET,
         "OpenAI API-key verification failed against the API platform model catalog (" + url("/v1/models") +
             ") with HTTP 401. This endpoint requires an API key; no ChatGPT OAuth fallback was attempted." + tail},
        {"Codex", "oauth", "POST /backend-api/codex/responses", "Authorization", std::string("Bearer ") + SECRET,
         "OpenAI OAuth verification failed against the ChatGPT/Codex response audience (" +
             url("/backend-api/codex/responses") +
             ") with HTTP 401. This audience requires a ChatGPT subscription OAuth credential; no API-platform or "
             "API-key fallback was attempted." + tail},
        {"xAI", "oauth", "GET /v1/models", "Authorization", std::string("Bearer ") + SECRET,
         "xAI is connected for sign-in, but not authorised for model execution (HTTP 401). Grant API execution access "
         "for this xAI account or connect an xAI API key." + tail},
        {"mistral", "api_key", "", "", "",
         "Credential is stored, but this provider has no safe live verification endpoint configured. TALIX Core "
         "remains unavailable."},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider + " " + c.method);
        auto result = check(c.provider, c.method);
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(result->ok);
        EXPECT_EQ(result->status, "stored_unverified");
        EXPECT_EQ(result->model_count, 0u);
        EXPECT_EQ(result->message, c.message);
        EXPECT_EQ(result->provider, c.provider);
        EXPECT_EQ(result->credential_ref, "account:7:provider:x:secret-1");
        const auto requests = m_standin->server().requests();
        if (c.request.empty()) {
            EXPECT_EQ(requests.size(), sent);
            continue;
        }
        ASSERT_EQ(requests.size(), sent + 1);
        const auto& request = requests.back();
        ++sent;
        EXPECT_EQ(request.method + " " + request.target, c.request);
        EXPECT_EQ(request.header(c.auth_header), c.auth_value);
        EXPECT_EQ(request.header("User-Agent"), "TALIX-OS/0.1");
        if (c.auth_header == "x-api-key") EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
        if (c.auth_header != "Authorization") EXPECT_FALSE(request.header("Authorization"));
    }
}

TEST_F(ProviderVerification, TheProvidersOwnDetailIsQuotedRedacted) {
    struct Case {
        const char* what;
        std::string body;
        std::string detail;  // "" for none
    };
    const Case cases[] = {
        {"error object", R"({"error":{"message":"  Invalid key sk-proj-abcdefghijklmnopqrstuvwxyz012345  "}})",
         " Provider detail: Invalid key [redacted]."},
        {"plain error string", R"({"error":"nope"})", ""},
        {"top-level message", R"({"message":"Quota exceeded"})", " Provider detail: Quota exceeded."},
        {"non-string message ends the search", R"({"message":{"x":1},"detail":"ignored"})", ""},
        {"event stream", "event: error\r\ndata: {\"response\":{\"error\":{\"message\":\"Plan required\"}}}\r\n\r\n",
         " Provider detail: Plan required."},
        {"the secret echoed back", std::string(R"({"detail":"key )") + SECRET + R"( refused"})",
         " Provider detail: key [redacted] refused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_standin->on_json("GET /api/v1/models", 403, c.body);
        auto result = check("openrouter", "api_key");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->message, "Provider live verification failed against OpenRouter API model catalog (" +
                                       url("/api/v1/models") + ") with HTTP 403." + c.detail +
                                       " TALIX Core remains unavailable.");
        EXPECT_EQ(result->message.find(SECRET), std::string::npos);
    }
}

TEST_F(ProviderVerification, ATestPromptProvesInferenceAndItsReportedModelDecidesTheEvidence) {
    m_standin->on_json("GET /v1/models", 200,
                       R"({"data":[{"id":"text-embedding-3-small"},{"id":"gpt-5.4-mini"},{"id":"gpt-5.4"}]})");
    struct Case {
        const char* what;
        int status;
        std::string reply;
        bool ok;
        std::string message;
        bool gpt54_ready;
    };
    const Case cases[] = {
        {"same model reported", 200, R"({"model":"gpt-5.4","choices":[{"message":{"role":"assistant","content":"ok"}}]})",
         true, "Authenticated response verified with gpt-5.4. Other catalog models remain untested.", true},
        {"another model reported", 200,
         R"({"model":"gpt-5.4-2026-01-01","choices":[{"message":{"role":"assistant","content":"ok"}}]})", true,
         "Authenticated response received for a request using gpt-5.4. The provider reported a different model "
         "identity; the requested model's identity is not verified.",
         false},
        {"unusable identity", 200,
         R"({"model":"gpt 5.4","choices":[{"message":{"role":"assistant","content":"ok"}}]})", true,
         "Authenticated response received for a request using gpt-5.4. The provider did not report a usable model "
         "identity; model identity remains unverified.",
         false},
        {"blank answer", 200, R"({"model":"gpt-5.4","choices":[{"message":{"role":"assistant","content":"  "}}]})",
         false,
         "Model discovery succeeded, but an authenticated response with gpt-5.4 failed. Check model access, quota and "
         "provider settings, then verify again.",
         false},
        {"refused", 429, R"({"error":{"message":"rate limited"}})", false,
         "Model discovery succeeded, but an authenticated response with gpt-5.4 failed. Check model access, quota and "
         "provider settings, then verify again.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_standin->on_json("POST /v1/chat/completions", c.status, c.reply);
        auto result = check("openai", "api_key");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->ok, c.ok);
        EXPECT_EQ(result->status, c.ok ? "verified" : "stored_unverified");
        EXPECT_EQ(result->message, c.message);
        ASSERT_EQ(result->model_count, 3u);
        ASSERT_EQ(result->models.size(), 3u);
        EXPECT_EQ(result->models[2].model_id, "gpt-5.4");
        EXPECT_EQ(result->models[2].execution_ready, c.gpt54_ready);
        EXPECT_FALSE(result->models[1].execution_ready);
        EXPECT_EQ(result->models[0].source, "network");
        EXPECT_EQ(result->models[0].supported_auth_modes, std::vector<std::string>{"api_key"});
    }
    // The preferred model of the built-in list was asked, with the one-line prompt.
    const auto requests = m_standin->server().requests();
    ASSERT_FALSE(requests.empty());
    const auto body = json::parse_strict(requests.back().body);
    ASSERT_TRUE(body) << requests.back().body;
    EXPECT_EQ((*body)["model"], "gpt-5.4");
    ASSERT_EQ((*body)["messages"].size(), 1u);
    EXPECT_EQ((*body)["messages"][0]["content"], "Reply with only the word ok.");
}

// A provider that takes the test prompt and never answers: the prompt has
// its own bound (a minute by default, not the client's five), and running
// out of it fails the check with the prompt's own sentence. The bound is
// shortened here so the test does not wait a minute.
TEST_F(ProviderVerification, ASilentProviderFailsTheTestPromptAtItsOwnBound) {
    EXPECT_EQ(VerificationSettings{}.test_prompt_timeout, std::chrono::seconds(60));
    EXPECT_EQ(verification_settings_from_environment().test_prompt_timeout, std::chrono::seconds(60));

    m_standin->on_json("GET /v1/models", 200, R"({"data":[{"id":"gpt-5.4"}]})");
    m_standin->on("POST /v1/chat/completions", [](talix::test::HttpExchange& exchange) {
        (void)exchange.pause(std::chrono::minutes(10));  // ends when the stand-in stops
    });
    VerificationSettings settings = m_standin->settings();
    // Long enough for the prompt to reach the stand-in on a loaded machine,
    // far below the 60-second default the answer would otherwise wait for.
    settings.test_prompt_timeout = std::chrono::seconds(2);
    auto result = verify_provider_live(setup("openai", "api_key"), "account:7:provider:x:secret-1", SECRET, settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->status, "stored_unverified");
    EXPECT_EQ(result->message,
              "Model discovery succeeded, but an authenticated response with gpt-5.4 failed. Check model access, quota "
              "and provider settings, then verify again.");
    EXPECT_EQ(m_standin->seen(), (std::vector<std::string>{"GET /v1/models", "POST /v1/chat/completions"}));
}

TEST_F(ProviderVerification, CatalogsWithoutAUsableTextModelFail) {
    struct Case {
        const char* what;
        std::string catalog;
        std::string message;
        std::size_t models;
    };
    const Case cases[] = {
        {"empty catalog", R"({"data":[]})",
         "Provider live verification failed against xAI API model catalog (" + url("/v1/models") +
             ") with HTTP 200. TALIX Core remains unavailable.",
         0},
        {"only embeddings and speech", R"({"data":[{"id":"grok-embedding-1"},{"id":"grok-transcribe"}]})",
         "Model discovery succeeded, but no text model could be selected for an authenticated response check.", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_standin->on_json("GET /v1/models", 200, c.catalog);
        auto result = check("grok", "api_key");
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(result->ok);
        EXPECT_EQ(result->message, c.message);
        EXPECT_EQ(result->model_count, c.models);
        EXPECT_EQ(result->models.size(), c.models);
    }
    for (const auto& seen : m_standin->seen()) EXPECT_EQ(seen, "GET /v1/models") << "no test prompt may be sent";
}

TEST_F(ProviderVerification, TheChatGptAudienceIsProvenByAPlainStreamedAnswer) {
    const std::string stream =
        "event: response.output_text.delta\n"
        "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"m\",\"output_index\":0,\"content_index\":0,"
        "\"delta\":\"ok\"}\n\n"
        "event: response.completed\n"
        "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"model\":\"gpt-5.6-luna\","
        "\"status\":\"completed\"}}\n\n";
    m_standin->on("POST /backend-api/codex/responses", [stream](talix::test::HttpExchange& exchange) {
        exchange.respond({200, {{"Content-Type", "text/event-stream"}}, stream});
    });
    const json::Value claims = {{"https://api.openai.com/auth", {{"chatgpt_account_id", "acct-9"}}}};
    const std::string token = "eyJhbGciOiJSUzI1NiJ9." + crypto::base64url_encode(claims.dump()) + ".c2ln";

    auto result = check("OpenAI", "oauth", token);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->status, "verified");
    EXPECT_EQ(result->message, "Authenticated response verified with gpt-5.6-luna. Other catalog models remain untested.");
    // Discovery found nothing (the stand-in has no model list): the verified entry stays.
    ASSERT_EQ(result->models.size(), 1u);
    EXPECT_EQ(result->models[0].model_id, "gpt-5.6-luna");
    EXPECT_TRUE(result->models[0].execution_ready);
    EXPECT_EQ(result->models[0].supported_auth_modes, std::vector<std::string>{"oauth"});

    const auto requests = m_standin->server().requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("chatgpt-account-id"), "acct-9");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
    const auto body = json::parse_strict(requests[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["model"], "gpt-5.6-luna");
    EXPECT_EQ((*body)["stream"], true);
}

// Regression: the model discovery after a passed ChatGPT check waited for
// the provider client's five minutes. It now has the check's own bound and
// the message says when it ran out; the verified model stays listed.
TEST_F(ProviderVerification, ModelDiscoveryAfterTheChatGptCheckStopsAtTheCheckBoundAndSaysSo) {
    const std::string stream =
        "event: response.output_text.delta\n"
        "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"m\",\"output_index\":0,\"content_index\":0,"
        "\"delta\":\"ok\"}\n\n"
        "event: response.completed\n"
        "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"model\":\"gpt-5.6-luna\","
        "\"status\":\"completed\"}}\n\n";
    m_standin->on("POST /backend-api/codex/responses", [stream](talix::test::HttpExchange& exchange) {
        exchange.respond({200, {{"Content-Type", "text/event-stream"}}, stream});
    });
    m_standin->on("GET /backend-api/codex/models?client_version=1.0.0", [](talix::test::HttpExchange& exchange) {
        (void)exchange.pause(std::chrono::minutes(10));  // ends when the stand-in stops
    });
    // No model cache of the Codex tool to fall back on.
    auto codex_home = talix::test::TempDir::create("talix-verification-codex");
    ASSERT_TRUE(codex_home) << codex_home.error();
    talix::test::ScopedEnv env;
    env.set("CODEX_HOME", codex_home->path().string());

    const json::Value claims = {{"https://api.openai.com/auth", {{"chatgpt_account_id", "acct-9"}}}};
    const std::string token = "eyJhbGciOiJSUzI1NiJ9." + crypto::base64url_encode(claims.dump()) + ".c2ln";
    VerificationSettings settings = m_standin->settings();
    // Room for the test prompt's answer on a loaded machine; the stalled
    // discovery meets the same bound.
    settings.test_prompt_timeout = std::chrono::seconds(2);
    auto result = verify_provider_live(setup("OpenAI", "oauth"), "account:7:provider:x:secret-1", token, settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->message,
              "Authenticated response verified with gpt-5.6-luna. Other catalog models remain untested. The model "
              "list may be incomplete: model discovery did not answer within 2 seconds.");
    ASSERT_EQ(result->models.size(), 1u);
    EXPECT_EQ(result->models[0].model_id, "gpt-5.6-luna");
    EXPECT_TRUE(result->models[0].execution_ready);
}

TEST_F(ProviderVerification, AnUnreachableHostIsAnErrorNamingTheEndpoint) {
    const std::string origin = m_standin->origin();
    m_standin->server().stop();
    auto result = check("anthropic", "api_key");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Unable to reach Anthropic API model catalog at " + origin +
                                           "/v1/models?limit=1: "))
        << result.error();
    EXPECT_EQ(result.error().find(SECRET), std::string::npos);
}

TEST(ProviderVerificationParts, CatalogEntriesDetailsAndIdentities) {
    const auto models = classify_provider_verification_response(
        R"({"models":[{"name":"models/gemini-2.5-flash","displayName":"models/gemini-2.5-flash"},)"
        R"({"name":"models/gemini-2.5-pro","displayName":" Gemini 2.5 Pro "},{"slug":"s1"},{"id":7},{"id":"  "},)"
        R"({"id":"models/ "},{"id":"x","display_name":3,"name":"ignored"}]})",
        "api_key");
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(models[0].model_id, "gemini-2.5-flash");
    EXPECT_EQ(models[0].label, "gemini-2.5-flash");
    EXPECT_EQ(models[1].label, "Gemini 2.5 Pro");
    EXPECT_EQ(models[2].model_id, "s1");
    EXPECT_EQ(models[3].label, "x") << "a non-string label ends the label search";
    EXPECT_TRUE(classify_provider_verification_response("not json", "api_key").empty());
    EXPECT_TRUE(classify_provider_verification_response(R"({"data":{"id":"a"}})", "api_key").empty());

    const std::pair<std::optional<std::string>, bool> identities[] = {
        {std::string("gpt-5.4"), true},          {std::string("models/a:b_c.d"), true},
        {std::string(160, 'a'), true},           {std::string(161, 'a'), false},
        {std::string("gpt 5"), false},           {std::string(""), false},
        {std::nullopt, false},                   {std::string("gpt\xC3\xA9"), false}};
    for (const auto& [identity, usable] : identities) {
        SCOPED_TRACE(identity.value_or("<none>"));
        EXPECT_EQ(usable_model_identity(identity), usable);
    }

    std::vector<ProviderModel> list = {ProviderModel::discovered("a", "a", "api_key"),
                                       ProviderModel::discovered("b", "b", "api_key")};
    list[1].execution_ready = true;
    apply_provider_inference_evidence(list, "a", std::string("a"));
    EXPECT_TRUE(list[0].execution_ready);
    EXPECT_FALSE(list[1].execution_ready);
    apply_provider_inference_evidence(list, "a", std::string("b"));
    EXPECT_FALSE(list[0].execution_ready);

    ProviderCheckResult result;
    result.provider = "openai";
    result.status = "verified";
    result.checked_at = "2026-01-01T00:00:00Z";
    json::Ordered out;
    to_json(out, result);
    EXPECT_EQ(out.dump(), R"({"provider":"openai","ok":false,"status":"verified","modelCount":0,"models":[],)"
                          R"("message":"","checkedAt":"2026-01-01T00:00:00Z","credentialRef":null})");
}

}  // namespace provider_verification_test
}  // namespace talix::providers
