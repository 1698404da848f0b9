// The credential source on a real keyring (a private gnome-keyring), and
// OAuth renewal through it against a loopback token endpoint: renewal
// before expiry and after a 401, two runs renewing one rotating token at
// once (one refresh request, the newer token kept), xAI's refusal outcomes,
// and no token in any error.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "keyring/credential_store.h"
#include "ruvek/provider/client.h"
#include "ruvek/provider/provider_standin.h"
#include "ruvek/provider/recorded_streams.h"
#include "support/keyring_session.h"

namespace talix::ruvek::provider {
namespace credential_renewal_test {

using namespace std::chrono_literals;
using testing::ProviderStandIn;
using testing::send_events;
using testing::send_json;

std::string jwt(const std::string& account, const std::string& nonce) { return testing::account_jwt(account, nonce); }

constexpr const char* REFERENCE = "account:7:provider:openai:oauth-token:state-1";


types::ProviderChatRequest hello() {
    types::ProviderChatRequest request;
    request.model = "gpt-5.6-luna";
    request.messages.push_back({"user", std::string("hi"), {}, std::nullopt});
    return request;
}

std::map<std::string, std::string> form_of(std::string_view body) {
    std::map<std::string, std::string> form;
    std::size_t at = 0;
    while (at <= body.size()) {
        auto end = body.find('&', at);
        if (end == std::string_view::npos) end = body.size();
        auto pair = body.substr(at, end - at);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos) form[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
        at = end + 1;
    }
    return form;
}

class CredentialRenewalTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto keyring = test::KeyringSession::start();
        ASSERT_TRUE(keyring) << keyring.error();
        m_keyring = std::move(*keyring);
        auto standin = ProviderStandIn::start();
        ASSERT_TRUE(standin) << standin.error();
        m_standin = std::move(*standin);
    }

    // A stored token payload of `provider` whose access token expires
    // `expires_in` from now (negative: already expired).
    void store_payload(const std::string& access, const std::string& refresh, std::chrono::seconds expires_in,
                       const std::string& provider = "openai", std::string token_url = {}) {
        if (token_url.empty()) token_url = m_standin->url("/oauth/token");
        const auto now = std::chrono::system_clock::now();
        json::Value payload = {
            {"access_token", access},
            {"refresh_token", refresh},
            {"token_type", "Bearer"},
            {"expires_in", 3600},
            {"_talix",
             {{"provider", provider},
              {"tokenUrl", token_url},
              {"clientId", "client-abc"},
              {"obtainedAt", rfc3339_millis(now - 1h)},
              {"expiresAt", rfc3339_millis(now + expires_in)}}}};
        ASSERT_TRUE(m_source->store(PROVIDER_OAUTH_TOKEN_SERVICE, REFERENCE, payload.dump()));
    }

    json::Value stored_payload() {
        auto text = m_source->load(PROVIDER_OAUTH_TOKEN_SERVICE, REFERENCE);
        EXPECT_TRUE(text);
        return text ? json::Value::parse(text->reveal()) : json::Value();
    }

    types::RuvekProviderState state(const std::string& provider = "openai") {
        return {true, provider, "oauth", "oauth_connected", true, "gpt-5.6-luna", std::string(REFERENCE)};
    }

    // The token endpoint of a rotating-refresh provider: each refresh token
    // works once; the chat endpoints accept only the latest access token.
    void serve_rotating_tokens(std::chrono::milliseconds token_delay = 0ms) {
        m_standin->script([this, token_delay](test::HttpExchange& e) {
            const auto& request = e.request();
            if (request.path == "/oauth/token") {
                ++m_refreshes;
                if (token_delay > 0ms) e.pause(token_delay);
                auto form = form_of(request.body);
                std::lock_guard lock(m_mutex);
                if (form["grant_type"] != "refresh_token" || form["client_id"] != "client-abc" ||
                    form["refresh_token"] != m_live_refresh)
                    return send_json(e, 400, R"({"error":"invalid_grant","error_description":"refresh token reused"})");
                ++m_generation;
                m_live_access = jwt("acc-9", "access-" + std::to_string(m_generation));
                m_live_refresh = "refresh-" + std::to_string(m_generation);
                return send_json(e, 200,
                                 json::Value{{"access_token", m_live_access},
                                             {"refresh_token", m_live_refresh},
                                             {"id_token", "id-" + std::to_string(m_generation)},
                                             {"expires_in", 3600},
                                             {"token_type", "Bearer"}}
                                     .dump());
            }
            std::string live;
            {
                std::lock_guard lock(m_mutex);
                live = m_live_access;
            }
            if (request.header("Authorization") != "Bearer " + live)
                return send_json(e, 401, R"({"detail":"Your authentication token has expired."})");
            send_events(e, recorded::CODEX);
        });
    }

    std::size_t token_requests() {
        std::size_t n = 0;
        for (const auto& r : m_standin->server().requests()) n += r.path == "/oauth/token";
        return n;
    }

    std::unique_ptr<test::KeyringSession> m_keyring;
    std::unique_ptr<ProviderStandIn> m_standin;
    std::shared_ptr<RuvekCredentialSource> m_source = std::make_shared<OsKeyringCredentialSource>();
    std::mutex m_mutex;
    std::string m_live_access;
    std::string m_live_refresh = "refresh-0";
    int m_generation = 0;
    std::atomic<int> m_refreshes{0};
};

TEST_F(CredentialRenewalTest, KeyringSourceStoresLoadsAndSaysWhatFailed) {
    ASSERT_TRUE(m_source->store(PROVIDER_SECRET_SERVICE, "account:7:provider:openai:secret-1", "sk-stored-key"));
    auto loaded = m_source->load(PROVIDER_SECRET_SERVICE, "account:7:provider:openai:secret-1");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->reveal(), "sk-stored-key");

    auto missing = m_source->load(PROVIDER_SECRET_SERVICE, "account:7:provider:openai:secret-2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Unable to load the TALIX Core provider credential from the OS credential store");
    auto no_service = m_source->load("", "x");
    ASSERT_FALSE(no_service);
    EXPECT_EQ(no_service.error(), "Unable to open OS credential store");

    // The API-key client reads its key through the source.
    m_standin->script([](test::HttpExchange& e) { send_events(e, recorded::OPENAI_CHAT); });
    types::RuvekProviderState api{true, "openai", "api_key", "verified", true, "gpt-5",
                                  std::string("account:7:provider:openai:secret-1")};
    auto client = TalixProviderClient::from_state_with_credentials(api, m_source, m_standin->endpoints());
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(m_standin->server().request_count(), 0u);
    auto answer = client->complete(hello());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(m_standin->server().requests().back().header("Authorization"), std::optional<std::string>("Bearer sk-stored-key"));

    // A run's frozen snapshot loads the same way; what is missing or blank
    // in the keyring is said, and nothing is sent.
    const std::size_t sent = m_standin->server().request_count();
    ASSERT_TRUE(m_source->store(PROVIDER_SECRET_SERVICE, "account:7:provider:openai:secret-blank", "   "));
    const std::pair<const char*, const char*> runs[] = {
        {"account:7:provider:openai:secret-none", "Unable to load the TALIX Core provider credential from the OS credential store"},
        {"account:7:provider:openai:secret-blank", "Provider credential is empty"},
    };
    for (auto [reference, error] : runs) {
        SCOPED_TRACE(reference);
        auto run = TalixProviderClient::from_run_with_credentials({"openai", "api_key", std::string(reference), "gpt-5"},
                                                                  m_source, m_standin->endpoints());
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error(), error);
    }
    auto run = TalixProviderClient::from_run_with_credentials(
        {"openai", "api_key", std::string("account:7:provider:openai:secret-1"), "gpt-5"}, m_source, m_standin->endpoints());
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->model(), "gpt-5");
    EXPECT_EQ(m_standin->server().request_count(), sent);

    m_keyring->stop_keyring_daemon();
    auto gone = m_source->load(PROVIDER_SECRET_SERVICE, "account:7:provider:openai:secret-1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Unable to load the TALIX Core provider credential from the OS credential store");
    auto unwritable = m_source->store(PROVIDER_SECRET_SERVICE, "account:7:provider:openai:secret-1", "sk-new");
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(), "Unable to update the TALIX Core provider credential");
}

TEST_F(CredentialRenewalTest, RenewsBeforeExpiryAndStoresTheRewrittenPayload) {
    serve_rotating_tokens();
    const std::string old_access = jwt("acc-9", "access-0");
    store_payload(old_access, "refresh-0", -5s);
    auto client = TalixProviderClient::from_state_with_credentials(state(), m_source, m_standin->endpoints());
    ASSERT_TRUE(client) << client.error();
    auto answer = client->complete(hello());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->content, std::optional<std::string>("Hello"));
    EXPECT_EQ(token_requests(), 1u);

    const auto requests = m_standin->server().requests();
    const auto form = form_of(requests[0].body);
    EXPECT_EQ(form.at("refresh_token"), "refresh-0");
    EXPECT_EQ(requests[0].header("Content-Type"), std::optional<std::string>("application/x-www-form-urlencoded"));
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + jwt("acc-9", "access-1"));
    EXPECT_EQ(requests.back().header("chatgpt-account-id"), std::optional<std::string>("acc-9"));

    const json::Value stored = stored_payload();
    EXPECT_EQ(stored["access_token"], jwt("acc-9", "access-1"));
    EXPECT_EQ(stored["refresh_token"], "refresh-1");
    EXPECT_EQ(stored["id_token"], "id-1");
    const auto& talix = stored["_talix"];
    EXPECT_EQ(talix["provider"], "openai");
    EXPECT_EQ(talix["tokenUrl"], m_standin->url("/oauth/token"));
    EXPECT_EQ(talix["clientId"], "client-abc");
    ASSERT_TRUE(talix.contains("expiresAt"));
    EXPECT_GT(talix["expiresAt"].get<std::string>(), talix["obtainedAt"].get<std::string>());

    // Still fresh: the next call renews nothing.
    ASSERT_TRUE(client->complete(hello()));
    EXPECT_EQ(token_requests(), 1u);
}

TEST_F(CredentialRenewalTest, RenewsOnceAfterA401AndRetries) {
    serve_rotating_tokens();
    {
        std::lock_guard lock(m_mutex);
        m_live_access = "revoked-elsewhere";
    }
    store_payload(jwt("acc-9", "access-0"), "refresh-0", 1h);
    auto client = TalixProviderClient::from_state_with_credentials(state(), m_source, m_standin->endpoints());
    ASSERT_TRUE(client) << client.error();
    std::string deltas;
    auto answer = client->complete_stream(hello(), [&](std::string_view d) { deltas += d; });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(deltas, "Hello");
    EXPECT_EQ(token_requests(), 1u);
    EXPECT_EQ(stored_payload()["refresh_token"], "refresh-1");
}

TEST_F(CredentialRenewalTest, TwoRunsRenewingOneTokenSendOneRefresh) {
    serve_rotating_tokens(300ms);
    store_payload(jwt("acc-9", "access-0"), "refresh-0", -5s);
    auto first = TalixProviderClient::from_state_with_credentials(state(), m_source, m_standin->endpoints());
    auto second = TalixProviderClient::from_state_with_credentials(state(), m_source, m_standin->endpoints());
    ASSERT_TRUE(first && second);
    Result<types::ProviderChatResponse> a = fail("not run");
    Result<types::ProviderChatResponse> b = fail("not run");
    std::thread one([&] { a = first->complete(hello()); });
    std::thread two([&] { b = second->complete(hello()); });
    one.join();
    two.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(token_requests(), 1u);
    EXPECT_EQ(stored_payload()["refresh_token"], "refresh-1");
    EXPECT_EQ(stored_payload()["access_token"], jwt("acc-9", "access-1"));
}

TEST_F(CredentialRenewalTest, XaiRenewalOutcomesNameWhatToDoAndCarryNoToken) {
    struct Case {
        const char* name;
        ProviderStandIn::Script token_endpoint;
        std::string error;  // empty: renewal succeeds
    };
    const Case cases[] = {
        {"plan denied", [](test::HttpExchange& e) { send_json(e, 403, R"({"error":"forbidden","error_description":"SuperGrok required"})"); },
         "Your xAI plan does not allow this session: SuperGrok required"},
        {"plan denied, unparsable", [](test::HttpExchange& e) { e.respond({403, {}, "<html>"}); },
         "Your xAI plan does not allow this session: xai_oauth_tier_denied"},
        {"renewal refused", [](test::HttpExchange& e) { send_json(e, 400, R"({"error":"invalid_grant"})"); },
         "xAI sign-in can no longer be renewed (invalid_grant). Sign in to xAI again."},
        {"401 without a code", [](test::HttpExchange& e) { send_json(e, 401, "{}"); },
         "xAI sign-in can no longer be renewed (xai_refresh_failed). Sign in to xAI again."},
        {"server error", [](test::HttpExchange& e) { e.respond({500, {}, "oops xai-refresh-secret-0"}); },
         "Unable to renew the xAI sign-in: refresh_failed (HTTP 500)"},
        {"no new refresh token", [](test::HttpExchange& e) { send_json(e, 200, R"({"access_token":"xai-access-new-1","expires_in":60})"); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_standin->script([&](test::HttpExchange& e) {
            if (e.request().path == "/oauth2/token") return c.token_endpoint(e);
            send_events(e, recorded::OPENAI_CHAT);
        });
        const std::string token_url = fmt::format("https://localhost:{}/oauth2/token", m_standin->server().port());
        store_payload("xai-access-old-0", "xai-refresh-secret-0", -5s, "grok", token_url);
        auto client = TalixProviderClient::from_state_with_credentials(state("xai"), m_source, m_standin->endpoints());
        ASSERT_TRUE(client) << client.error();
        auto answer = client->complete(hello());
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(stored_payload()["access_token"], "xai-access-new-1");
            EXPECT_EQ(stored_payload()["refresh_token"], "xai-refresh-secret-0");
            EXPECT_EQ(stored_payload()["_talix"]["provider"], "grok");
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(answer.error().find("xai-refresh-secret"), std::string::npos);
        EXPECT_EQ(stored_payload()["refresh_token"], "xai-refresh-secret-0");
    }

    // An endpoint off the trusted domain is never sent the refresh token.
    const std::size_t before = m_standin->server().request_count();
    store_payload("xai-access-old-0", "xai-refresh-secret-0", -5s, "grok", m_standin->url("/oauth2/token"));
    auto client = TalixProviderClient::from_state_with_credentials(state("xai"), m_source, m_standin->endpoints());
    ASSERT_TRUE(client);
    auto untrusted = client->complete(hello());
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error(), "Unable to renew the xAI sign-in: Untrusted xAI OAuth endpoint (HTTP 0)");
    EXPECT_EQ(m_standin->server().request_count(), before);
}

TEST_F(CredentialRenewalTest, AnExpiredSignInWithoutARefreshTokenSaysSignInAgain) {
    serve_rotating_tokens();
    store_payload(jwt("acc-9", "access-0"), "", -5s);
    auto client = TalixProviderClient::from_state_with_credentials(state(), m_source, m_standin->endpoints());
    ASSERT_TRUE(client) << client.error();
    auto answer = client->complete(hello());
    ASSERT_FALSE(answer);
    // Not renewable, so the stale token was tried and refused.
    EXPECT_EQ(answer.error(),
              "ChatGPT backend rejected the credential (HTTP 401): Your authentication token has expired. Check the "
              "API key or sign in again.");
    EXPECT_EQ(token_requests(), 0u);
}

}  // namespace credential_renewal_test
}  // namespace talix::ruvek::provider
