// The xAI device client: the trusted-endpoint rule, the classification of
// every reply (through a scripted exchange table), and the whole device
// grant over loopback HTTPS against a stand-in authorization server with
// the production client.
#include <gtest/gtest.h>

#include <deque>

#include "providers/xai_device/xai_device.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace talix::providers::xai_device {
namespace xai_device_test {

// Answers requests from a queue and keeps what was asked.
class ScriptedClient final : public XaiOAuthHttpClient {
public:
    void push(std::uint16_t status, std::string body) { m_replies.push_back(XaiOAuthHttpResponse{status, std::move(body)}); }
    void push_error(std::string error) { m_replies.push_back(fail(std::move(error))); }
    Result<XaiOAuthHttpResponse> execute(const XaiOAuthHttpRequest& request) override {
        m_requests.push_back(request);
        if (m_replies.empty()) return fail("no scripted reply");
        auto reply = std::move(m_replies.front());
        m_replies.pop_front();
        return reply;
    }
    std::vector<XaiOAuthHttpRequest> m_requests;

private:
    std::deque<Result<XaiOAuthHttpResponse>> m_replies;
};

class XaiDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("TALIX_XAI_OAUTH_URL", "https://auth.x.ai");
        m_env.set("TALIX_XAI_TRUSTED_DOMAIN", "x.ai");
        m_env.set("TALIX_XAI_OAUTH_CLIENT_ID", "00000000-0000-4000-8000-000000000001");
    }
    talix::test::ScopedEnv m_env;
};

constexpr const char* DISCOVERY =
    R"({"authorization_endpoint":"https://auth.x.ai/oauth2/authorize","token_endpoint":"https://auth.x.ai/oauth2/token"})";

TEST_F(XaiDeviceTest, TrustedEndpointRule) {
    const struct {
        const char* url;
        bool trusted;
    } cases[] = {
        {"https://x.ai", true},
        {"https://auth.x.ai:8443/any/path?q#f", true},
        {"HTTPS://ACCOUNTS.X.AI/device", true},
        {"http://auth.x.ai/", false},
        {"https://evilx.ai/", false},
        {"https://auth.x.ai.evil.test/", false},
        {"https://x.ai.", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto checked = trusted_xai_endpoint(c.url);
        EXPECT_EQ(checked.has_value(), c.trusted);
        if (checked) {
            EXPECT_EQ(*checked, c.url);  // the input text, not a normal form
        } else {
            EXPECT_EQ(checked.error(), "Untrusted xAI OAuth endpoint");
        }
    }
}

TEST_F(XaiDeviceTest, DeviceCodeRepliesTable) {
    const std::string long_error(300, 'e');
    const struct {
        const char* name;
        std::uint16_t discovery_status;
        std::string discovery;
        std::uint16_t device_status;
        std::string device;
        std::string error;  // empty: a session
    } cases[] = {
        {"discovery 201", 201, DISCOVERY, 200, "", "discovery_failed"},
        {"discovery not json", 200, "<html>", 200, "", "discovery_failed"},
        {"discovery no token endpoint", 200, R"({"authorization_endpoint":"https://auth.x.ai/a"})", 200, "",
         "discovery_failed"},
        {"foreign device endpoint", 200,
         R"({"authorization_endpoint":"https://auth.x.ai/a","token_endpoint":"https://auth.x.ai/t","device_authorization_endpoint":"https://evil.test/d"})",
         200, "", "Untrusted xAI OAuth endpoint"},
        {"device not json", 200, DISCOVERY, 500, "oops", "device_authorization_failed"},
        {"device error code cut", 200, DISCOVERY, 400, R"({"error":")" + long_error + R"("})",
         std::string(120, 'e')},
        {"device error blank", 200, DISCOVERY, 400, R"({"error":"  "})", "device_authorization_failed"},
        {"no verification uri", 200, DISCOVERY, 200, R"({"device_code":"d","user_code":"u"})",
         "Untrusted xAI OAuth endpoint"},
        {"untrusted complete uri", 200, DISCOVERY, 200,
         R"({"device_code":"d","user_code":"u","verification_uri":"https://x.ai/d","verification_uri_complete":"https://evil.test/d"})",
         "Untrusted xAI OAuth endpoint"},
        {"no user code", 200, DISCOVERY, 200, R"({"device_code":"d","verification_uri":"https://x.ai/d"})",
         "device_authorization_failed"},
        {"verification url fallback", 200, DISCOVERY, 200,
         R"({"device_code":" d ","user_code":"u","verification_uri":" ","verification_url":"https://x.ai/device","interval":0})",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client;
        client.push(c.discovery_status, c.discovery);
        client.push(c.device_status, c.device);
        auto session = request_xai_device_code(client);
        if (!c.error.empty()) {
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error(), c.error);
            continue;
        }
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(session->device_code, "d");
        EXPECT_EQ(session->verification_uri, "https://x.ai/device");
        EXPECT_EQ(session->interval_seconds, 1u);
        EXPECT_EQ(session->expires_in_seconds, 600u);
        EXPECT_EQ(session->discovery.device_authorization_endpoint, "https://auth.x.ai/oauth2/device/code");
        ASSERT_EQ(client.m_requests.size(), 2u);
        EXPECT_EQ(client.m_requests[0].url, "https://auth.x.ai/.well-known/openid-configuration");
        EXPECT_EQ(client.m_requests[1].form,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"client_id", "00000000-0000-4000-8000-000000000001"},
                      {"scope", "openid profile email offline_access grok-cli:access api:access"}}));
    }
}

// Regression: the service's interval and expiry had no bound, and
// 18446744073709551615 reached the interface, which then never polled.
TEST_F(XaiDeviceTest, IntervalAndExpiryFromTheServiceAreBounded) {
    const struct {
        const char* numbers;
        std::uint64_t interval;
        std::uint64_t expires;
    } cases[] = {
        {R"("interval":18446744073709551615,"expires_in":18446744073709551615)", 60, 3600},
        {R"("interval":61,"expires_in":3601)", 60, 3600},
        {R"("interval":0,"expires_in":0)", 1, 1},
        {R"("interval":7,"expires_in":900)", 7, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numbers);
        ScriptedClient client;
        client.push(200, DISCOVERY);
        client.push(200, std::string(R"({"device_code":"d","user_code":"u","verification_uri":"https://x.ai/device",)") +
                             c.numbers + "}");
        auto session = request_xai_device_code(client);
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(session->interval_seconds, c.interval);
        EXPECT_EQ(session->expires_in_seconds, c.expires);
    }
}

TEST_F(XaiDeviceTest, PositiveSeconds) {
    const auto object = *json::parse_strict(R"({"zero":0,"neg":-3,"frac":2.5,"text":"7","big":18446744073709551615})");
    EXPECT_EQ(positive_seconds(object, "zero", 5), 1u);
    EXPECT_EQ(positive_seconds(object, "neg", 5), 5u);
    EXPECT_EQ(positive_seconds(object, "frac", 5), 5u);
    EXPECT_EQ(positive_seconds(object, "text", 5), 5u);
    EXPECT_EQ(positive_seconds(object, "missing", 600), 600u);
    EXPECT_EQ(positive_seconds(object, "big", 5), 18446744073709551615u);
}

TEST_F(XaiDeviceTest, TokenPollTable) {
    XaiDeviceCodeSession session;
    session.device_code = "dc";
    session.discovery.token_endpoint = "https://auth.x.ai/oauth2/token";
    using Poll = XaiDeviceTokenPoll;
    const struct {
        const char* name;
        std::uint16_t status;
        std::string body;
        std::uint64_t interval;
        std::size_t kind;  // 0 authorized, 1 pending, 2 failed
        std::uint64_t next_interval;
        std::string error;
    } cases[] = {
        {"authorized", 200, R"({"access_token":"a","refresh_token":"r"})", 5, 0, 0, ""},
        {"no refresh token", 200, R"({"access_token":"a"})", 5, 2, 0, "refresh_token_missing"},
        {"pending in 2xx", 200, R"({"error":"authorization_pending"})", 0, 1, 1, ""},
        {"pending", 400, R"({"error":"authorization_pending"})", 7, 1, 7, ""},
        {"slow down at 29", 400, R"({"error":"slow_down"})", 29, 1, 30, ""},
        {"slow down at 30", 400, R"({"error":"slow_down"})", 40, 1, 30, ""},
        {"slow down at 0", 400, R"({"error":"slow_down"})", 0, 1, 2, ""},
        {"expired", 400, R"({"error":"expired_token","error_description":"gone"})", 5, 2, 0, "expired_token"},
        {"no code", 500, R"({})", 5, 2, 0, "token_exchange_failed"},
        {"not json", 200, "<html>", 5, 2, 0, "token_exchange_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client;
        client.push(c.status, c.body);
        const auto poll = poll_xai_device_token(client, session, c.interval);
        ASSERT_EQ(poll.outcome.index(), c.kind);
        if (const auto* pending = std::get_if<Poll::Pending>(&poll.outcome)) {
            EXPECT_EQ(pending->interval_seconds, c.next_interval);
            EXPECT_EQ(pending->slow_down, std::string(c.name).starts_with("slow"));
        }
        if (const auto* failed = std::get_if<Poll::Failed>(&poll.outcome)) {
            EXPECT_EQ(failed->error, c.error);
        }
        ASSERT_EQ(client.m_requests.size(), 1u);
        EXPECT_EQ(client.m_requests[0].form[0].second, "urn:ietf:params:oauth:grant-type:device_code");
        EXPECT_EQ(client.m_requests[0].form[2].second, "dc");
    }
    ScriptedClient offline;
    offline.push_error("network_error");
    const auto failed = std::get<Poll::Failed>(poll_xai_device_token(offline, session, 5).outcome);
    EXPECT_EQ(failed.error, "network_error");
    session.discovery.token_endpoint = "https://evil.test/token";
    ScriptedClient untouched;
    EXPECT_EQ(std::get<Poll::Failed>(poll_xai_device_token(untouched, session, 5).outcome).error,
              "Untrusted xAI OAuth endpoint");
    EXPECT_TRUE(untouched.m_requests.empty());
}

TEST_F(XaiDeviceTest, RefreshTable) {
    const struct {
        const char* name;
        std::uint16_t status;
        std::string body;
        std::size_t tag;
        std::string text;
        std::uint16_t failed_status;
    } cases[] = {
        {"refreshed keeps sent token", 200, R"({"access_token":"a2"})", 0, "rt-1", 0},
        {"refreshed new token", 200, R"({"access_token":"a2","refresh_token":"rt-2"})", 0, "rt-2", 0},
        {"plan denied", 403, R"({"error_description":" Plan too small "})", 2, "Plan too small", 0},
        {"plan denied unparsable", 403, "<html>", 2, "xai_oauth_tier_denied", 0},
        {"refused", 401, R"({"error":"invalid_grant"})", 1, "invalid_grant", 0},
        {"refused no code", 400, "{}", 1, "xai_refresh_failed", 0},
        {"server error unparsable", 500, "<html>", 3, "refresh_failed", 500},
        {"server error code", 503, R"({"error":"busy"})", 3, "busy", 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client;
        client.push(c.status, c.body);
        const auto outcome = refresh_xai_oauth_session(client, "rt-1", "https://auth.x.ai/oauth2/token");
        ASSERT_EQ(outcome.tag(), c.tag);
        using R = XaiOAuthRefreshOutcome;
        switch (c.tag) {
        case 0: EXPECT_EQ(std::get<R::Refreshed>(outcome.outcome).token["refresh_token"], c.text); break;
        case 1: EXPECT_EQ(std::get<R::RenewalRefused>(outcome.outcome).error, c.text); break;
        case 2: EXPECT_EQ(std::get<R::PlanDenied>(outcome.outcome).text, c.text); break;
        default:
            EXPECT_EQ(std::get<R::Failed>(outcome.outcome).message, c.text);
            EXPECT_EQ(std::get<R::Failed>(outcome.outcome).status, c.failed_status);
        }
    }
    ScriptedClient untouched;
    EXPECT_EQ(refresh_xai_oauth_session(untouched, "  ", "https://auth.x.ai/t").tag(), 1u);
    EXPECT_EQ(refresh_xai_oauth_session(untouched, "rt", "https://evil.test/t").tag(), 3u);
    EXPECT_TRUE(untouched.m_requests.empty());
}

TEST(XaiDeviceHttpsTest, DeviceGrantAgainstALoopbackStandIn) {
    std::atomic<int> polls{0};
    std::string origin;
    auto server = talix::test::HttpServer::start_https(talix::test::respond_with([&](const talix::test::HttpRequest& r) {
        talix::test::HttpResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        if (r.path == "/.well-known/openid-configuration") {
            response.body = R"({"authorization_endpoint":")" + origin + R"(/oauth2/authorize","token_endpoint":")" +
                            origin + R"(/oauth2/token"})";
        } else if (r.path == "/oauth2/device/code") {
            response.body = R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":")" + origin +
                            R"(/device","expires_in":900,"interval":2})";
        } else if (r.path == "/oauth2/token") {
            if (r.header("Accept").value_or("") != "application/json" || r.body.find("device_code=dev-1") == std::string::npos) {
                response.status = 400;
                response.body = R"({"error":"invalid_request"})";
            } else if (polls.fetch_add(1) == 0) {
                response.status = 400;
                response.body = R"({"error":"authorization_pending"})";
            } else {
                response.body = R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer"})";
            }
        } else {
            response.status = 404;
            response.body = "{}";
        }
        return response;
    }));
    ASSERT_TRUE(server) << server.error();
    origin = "https://localhost:" + std::to_string((*server)->port());
    talix::test::ScopedEnv env;
    env.set("TALIX_XAI_OAUTH_URL", origin);
    env.set("TALIX_XAI_TRUSTED_DOMAIN", "localhost");
    env.set("TALIX_XAI_OAUTH_CA_FILE", (*server)->ca_file().string());
    env.set("TALIX_XAI_OAUTH_CLIENT_ID", "00000000-0000-4000-8000-000000000001");

    auto client = ReqwestXaiOAuthHttpClient::create();
    ASSERT_TRUE(client) << client.error();
    auto session = request_xai_device_code(**client);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->user_code, "ABCD-EFGH");
    EXPECT_EQ(session->interval_seconds, 2u);
    EXPECT_EQ(session->expires_in_seconds, 900u);
    auto first = poll_xai_device_token(**client, *session, session->interval_seconds);
    ASSERT_TRUE(std::holds_alternative<XaiDeviceTokenPoll::Pending>(first.outcome));
    auto second = poll_xai_device_token(**client, *session, session->interval_seconds);
    ASSERT_TRUE(std::holds_alternative<XaiDeviceTokenPoll::Authorized>(second.outcome));
    EXPECT_EQ(std::get<XaiDeviceTokenPoll::Authorized>(second.outcome).token["access_token"], "at");
    const auto requests = (*server)->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].body, "client_id=00000000-0000-4000-8000-000000000001&scope=openid+profile+email+"
                                "offline_access+grok-cli%3Aaccess+api%3Aaccess");

    // Nothing listens on the origin any more: the client says so plainly.
    (*server)->stop();
    auto offline = request_xai_device_code(**client);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error(), "network_error");
}

}  // namespace xai_device_test
}  // namespace talix::providers::xai_device
