// The token request against a loopback HTTPS stand-in: the form as sent,
// the reply texts per status, retries only for requests that never started,
// https-only token URLs (loopback aside), and provider texts cleaned of the
// code, the verifier and the client secret.
#include <gtest/gtest.h>

#include <atomic>

#include "providers/oauth/exchange.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::providers::oauth {
namespace exchange_test {

class OAuthExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = talix::test::HttpServer::start_https(talix::test::respond_with(
            [this](const talix::test::HttpRequest& request) {
                ++m_exchanges;
                return m_reply(request);
            }));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_env.set("TALIX_OPENAI_OAUTH_URL", "https://127.0.0.1:" + std::to_string(m_server->port()));
        m_env.set("TALIX_OPENAI_OAUTH_CA_FILE", m_server->ca_file().string());
        m_pending.provider = "openai";
        m_pending.token_url = m_server->url("/oauth/token");
        m_pending.client_id = "client-1";
        m_pending.redirect_uri = "http://localhost:1455/auth/callback";
        m_pending.code_verifier = "verifier-secret-1234";
        m_pending.code_challenge = "challenge";
        m_pending.state = "s";
    }

    static talix::test::HttpResponse json_reply(int status, std::string body) {
        return {status, {{"Content-Type", "application/json"}}, std::move(body)};
    }

    std::unique_ptr<talix::test::HttpServer> m_server;
    talix::test::ScopedEnv m_env;
    ProviderOAuthPendingSecret m_pending;
    std::atomic<int> m_exchanges{0};
    std::function<talix::test::HttpResponse(const talix::test::HttpRequest&)> m_reply =
        [](const talix::test::HttpRequest&) { return json_reply(200, R"({"access_token":"at"})"); };
};

TEST_F(OAuthExchangeTest, FormCarriesTheAttemptInOrder) {
    m_pending.client_secret = "  ";
    m_pending.include_code_challenge_in_token = true;
    m_pending.extra_token_params = {{"  ", "dropped"}, {"audience", "api x"}};
    auto token = exchange_oauth_code(m_pending, "code+1");
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ((*token)["access_token"], "at");
    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Accept").value_or(""), "application/json");
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[0].body,
              "grant_type=authorization_code&client_id=client-1&code=code%2B1&code_verifier=verifier-secret-1234"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&code_challenge=challenge"
              "&code_challenge_method=S256&audience=api+x");
    m_pending.include_code_challenge_in_token = false;
    m_pending.client_secret = "shh";
    const auto form = oauth_token_request_form(m_pending, "c");
    EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"client_secret", "shh"}));
    EXPECT_EQ(form.size(), 7u);
}

TEST_F(OAuthExchangeTest, ReplyTextsPerStatus) {
    const struct {
        const char* name;
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {"error and description", 400, R"({"error":"invalid_grant","error_description":"Code expired"})",
         "invalid_grant: Code expired (400 Bad Request)"},
        {"error only", 400, R"({"error":"invalid_grant"})", "invalid_grant (400 Bad Request)"},
        {"equal", 400, R"({"error":"same","error_description":"same"})", "same (400 Bad Request)"},
        {"description only", 401, R"({"error_description":"nope"})", "nope (401 Unauthorized)"},
        {"neither", 400, R"({"x":1})", "OAuth token exchange failed. (400 Bad Request)"},
        {"secrets echoed", 400, R"({"error":"bad code code-777 for verifier-secret-1234"})",
         "bad code [redacted] for [redacted] (400 Bad Request)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_reply = [&](const talix::test::HttpRequest&) { return json_reply(c.status, c.body); };
        auto token = exchange_oauth_code(m_pending, "code-777");
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), c.error);
    }
    m_reply = [](const talix::test::HttpRequest&) { return json_reply(200, "<html>"); };
    auto not_json = exchange_oauth_code(m_pending, "c");
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().starts_with("OAuth token response was not JSON (200 OK): ")) << not_json.error();
}

TEST_F(OAuthExchangeTest, ServerErrorsAreNotRetriedButUnsentRequestsAre) {
    m_reply = [](const talix::test::HttpRequest&) { return json_reply(500, "{}"); };
    ASSERT_FALSE(exchange_oauth_code(m_pending, "c"));
    EXPECT_EQ(m_exchanges.load(), 1);

    // Nothing listens: the request never starts, so it is tried three times.
    auto closed = talix::test::RefusingLoopbackPort::open();
    ASSERT_TRUE(closed) << closed.error();
    m_pending.token_url = "http://127.0.0.1:" + std::to_string(closed->port()) + "/oauth/token";
    auto refused = exchange_oauth_code(m_pending, "c");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Unable to exchange OAuth code after 3 attempts: ")) << refused.error();

    // A connection the server drops after reading the request: it may have
    // spent the code, so there is no second try.
    m_pending.token_url = m_server->url("/oauth/token");
    const int before = m_exchanges.load();
    auto dropped = talix::test::HttpServer::start_http([](talix::test::HttpExchange& exchange) { exchange.reset(); });
    ASSERT_TRUE(dropped);
    m_pending.token_url = (*dropped)->url("/oauth/token");
    auto once = exchange_oauth_code(m_pending, "c");
    ASSERT_FALSE(once);
    EXPECT_TRUE(once.error().starts_with("Unable to exchange OAuth code after 1 attempts: ")) << once.error();
    EXPECT_EQ((*dropped)->request_count(), 1u);
    EXPECT_EQ(m_exchanges.load(), before);
}

// Regression: a reply whose body was cut short read "Unable to exchange
// OAuth code after 1 attempts: …"; the status came back, so it is the
// response that could not be read, and it is not sent again.
TEST_F(OAuthExchangeTest, AReplyBodyCutShortIsAnUnreadableResponse) {
    auto cut = talix::test::HttpServer::start_http([](talix::test::HttpExchange& exchange) {
        exchange.write_raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"
                           "{\"access_token\":\"at-");
    });
    ASSERT_TRUE(cut) << cut.error();
    m_pending.token_url = (*cut)->url("/oauth/token");
    auto unread = exchange_oauth_code(m_pending, "c");
    ASSERT_FALSE(unread);
    EXPECT_TRUE(unread.error().starts_with("Unable to read OAuth token response: ")) << unread.error();
    EXPECT_EQ((*cut)->request_count(), 1u);
}

TEST_F(OAuthExchangeTest, PlainHttpTokenUrlsOnlyOnLoopback) {
    m_pending.token_url = "http://idp.example.test/oauth/token";
    auto refused = exchange_oauth_code(m_pending, "c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "OAuth token URL must use https unless it is on the local loopback interface.");
    m_pending.token_url = "ftp://127.0.0.1/token";
    ASSERT_FALSE(exchange_oauth_code(m_pending, "c"));
    EXPECT_EQ(m_exchanges.load(), 0);
}

}  // namespace exchange_test
}  // namespace talix::providers::oauth
