// The xAI device sign-in commands through the real dispatcher, workspace and
// keyring, against a scripted loopback HTTPS stand-in of xAI's authorization
// server (discovery, device code, a queue of token poll answers): the
// browser attempt turned into a device attempt, polls from pending to
// connected, every terminal failure, the expiry without a request, and the
// cancel rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <mutex>

#include "command_fixture.h"
#include "common/ids.h"
#include "providers/oauth/listener_registry.h"
#include "providers/oauth/records.h"
#include "providers/xai_device_commands.h"
#include "support/private_network.h"

namespace talix::providers {
namespace xai_device_commands_test {

using test::Answer;

// The browser sign-in of xAI binds the fixed callback port 56121. The
// fixture enters a network of its own before anything below it starts (the
// command worker threads among them), so that port is this test's own,
// whatever else runs on the machine; where no namespace can be made it runs
// in the machine's network as before.
struct OwnNetwork {
    OwnNetwork() {
        auto entered = talix::test::PrivateNetwork::enter();
        if (entered)
            network = std::move(*entered);
        else
            error = entered.error();
    }
    std::unique_ptr<talix::test::PrivateNetwork> network;
    std::string error;
};

class XaiDeviceCommands : protected OwnNetwork, public test::ProviderCommands {
protected:
    void SetUp() override {
        ProviderCommands::SetUp();
        if (HasFatalFailure()) return;
        // The stand-in's certificate names localhost, which becomes the
        // trusted xAI domain here.
        m_origin = "https://localhost:" + std::to_string(m_standin->server().port());
        m_env.set("TALIX_XAI_OAUTH_URL", m_origin);
        m_env.set("TALIX_XAI_TRUSTED_DOMAIN", "localhost");
        m_env.set("TALIX_XAI_OAUTH_CA_FILE", m_standin->server().ca_file().string());
        m_env.set("TALIX_XAI_OAUTH_CLIENT_ID", "00000000-0000-4000-8000-000000000001");
        m_standin->on_json("GET /.well-known/openid-configuration", 200,
                           R"({"authorization_endpoint":")" + m_origin + R"(/oauth2/authorize","token_endpoint":")" +
                               m_origin + R"(/oauth2/token"})");
        m_standin->on_json("POST /oauth2/device/code", 200,
                           R"({"device_code":"dev-secret-1","user_code":"ABCD-EFGH","verification_uri":")" + m_origin +
                               R"(/device","expires_in":900,"interval":2})");
        m_standin->on("POST /oauth2/token", [this](talix::test::HttpExchange& exchange) {
            std::pair<int, std::string> reply{500, R"({"error":"unscripted"})"};
            {
                std::lock_guard lock(m_mutex);
                ++m_token_requests;
                if (!m_token_replies.empty()) {
                    reply = m_token_replies.front();
                    m_token_replies.pop_front();
                }
            }
            exchange.respond({reply.first, {{"Content-Type", "application/json"}}, reply.second});
        });
    }
    void TearDown() override {
        oauth::stop_all_oauth_callback_listeners();
        ProviderCommands::TearDown();
    }

    void script_token(int status, std::string body) {
        std::lock_guard lock(m_mutex);
        m_token_replies.emplace_back(status, std::move(body));
    }
    int token_requests() {
        std::lock_guard lock(m_mutex);
        return m_token_requests;
    }

    // The xAI browser sign-in the device sign-in converts.
    void start_browser_attempt() {
        const Answer saved = call("save_provider_setup", {{"input", {{"provider", "xAI"}, {"method", "oauth"}}}});
        ASSERT_TRUE(saved.ok) << saved.error();
        ASSERT_EQ(saved.value["provider"]["status"], "oauth_pending");
    }
    // Browser attempt, then the device start; the device part of the reply.
    json::Value start_device_attempt() {
        start_browser_attempt();
        const Answer started = call("start_xai_device_authorization");
        EXPECT_TRUE(started.ok) << started.error();
        return started.ok ? started.value["device"] : json::Value();
    }
    Answer poll() { return call("poll_xai_device_authorization"); }
    Answer cancel(const std::string& attempt) {
        return call("cancel_xai_device_authorization", {{"input", {{"attemptId", attempt}}}});
    }

    std::string pending_ref() { return stored_ref().value_or(""); }
    std::int64_t pending_rows() {
        return count("SELECT COUNT(*) FROM provider_oauth_sealed_secrets WHERE secret_kind = 'pending'");
    }

    std::string m_origin;
    std::mutex m_mutex;
    std::deque<std::pair<int, std::string>> m_token_replies;
    int m_token_requests = 0;
};

// The start keeps its order with the other provider changes; the poll and
// the cancel are fenced by their lease and never wait behind them.
TEST_F(XaiDeviceCommands, TheStartRunsInTheProviderSetupLaneThePollAndCancelOnThePool) {
    std::vector<std::string> names;
    for (const auto& entry : xai_device_command_table()) {
        names.push_back(entry.name);
        const bool start = entry.name == "start_xai_device_authorization";
        EXPECT_EQ(entry.execution, start ? dispatcher::ExecutionKind::lane : dispatcher::ExecutionKind::blocking_pool)
            << entry.name;
        EXPECT_EQ(entry.lane, start ? dispatcher::lanes::PROVIDER_SETUP : "") << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"start_xai_device_authorization", "poll_xai_device_authorization",
                                               "cancel_xai_device_authorization"}));
}

TEST_F(XaiDeviceCommands, TheBrowserSignInListensOnTheFixedPortInTheTestsOwnNetwork) {
    if (!network) GTEST_SKIP() << "the callback port 56121 is machine-wide and " << error;
    // Taken outside (or already held there by someone else): no matter here.
    auto outside = network->listen_outside(56121);
    if (!outside) {
        EXPECT_NE(outside.error().find("in use"), std::string::npos) << outside.error();
    }
    const Answer saved = call("save_provider_setup", {{"input", {{"provider", "xAI"}, {"method", "oauth"}}}});
    if (outside) ::close(*outside);
    ASSERT_TRUE(saved.ok) << saved.error();
    const json::Value& provider = saved.value["provider"];
    EXPECT_EQ(provider["status"], "oauth_pending");
    EXPECT_EQ(provider["oauthRedirectUri"], "http://127.0.0.1:56121/callback");
    EXPECT_EQ(provider["oauthListenerReady"], true) << provider.dump();
    EXPECT_TRUE(provider["oauthError"].is_null()) << provider.dump();
    auto pending = oauth::load_provider_oauth_pending(pending_ref());
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_TRUE(oauth::oauth_callback_listener_is_ready(*pending));
}

TEST_F(XaiDeviceCommands, AStartedDeviceAttemptPollsToConnected) {
    start_browser_attempt();
    const std::string reference = pending_ref();
    const std::uint64_t before = now_epoch_millis();
    const Answer started = call("start_xai_device_authorization");
    const std::uint64_t after = now_epoch_millis();
    ASSERT_TRUE(started.ok) << started.error();
    EXPECT_EQ(started.value.dump().find("dev-secret-1"), std::string::npos);

    auto pending = oauth::load_provider_oauth_pending(reference);
    ASSERT_TRUE(pending) << pending.error();
    const json::Value& device = started.value["device"];
    EXPECT_EQ(device["attemptId"], pending->state);
    EXPECT_EQ(device["userCode"], "ABCD-EFGH");
    EXPECT_EQ(device["verificationUri"], m_origin + "/device");
    EXPECT_EQ(device["verificationUriComplete"], "");
    EXPECT_EQ(device["intervalSeconds"], 2);
    const auto expires = device["expiresAtEpochMs"].get<std::uint64_t>();
    EXPECT_GE(expires, before + 900000);
    EXPECT_LE(expires, after + 900000);
    EXPECT_EQ(pending->oauth_flow, "device_code");
    EXPECT_EQ(pending->device_code, "dev-secret-1");
    EXPECT_EQ(pending->device_interval_seconds, 2u);
    EXPECT_EQ(pending->token_url, m_origin + "/oauth2/token");
    EXPECT_EQ(pending->expires_at_epoch_ms, expires);
    EXPECT_FALSE(oauth::oauth_callback_listener_is_ready(*pending));

    const json::Value& provider = started.value["state"]["provider"];
    EXPECT_EQ(provider["status"], "oauth_pending");
    EXPECT_EQ(provider["credentialRef"], reference);
    EXPECT_EQ(provider["oauthListenerReady"], false);
    EXPECT_EQ(text("SELECT proof FROM receipts WHERE action = 'Start xAI Device Authorization'"),
              "account_ref=account.7\nmethod=oauth-device-code\ndevice_code_storage=encrypted pending record\n"
              "raw_secrets_logged=false");

    script_token(400, R"({"error":"authorization_pending"})");
    script_token(400, R"({"error":"slow_down"})");
    script_token(200, R"({"access_token":"at-1","refresh_token":"rt-1","token_type":"Bearer","expires_in":3600})");
    const struct {
        const char* phase;
        const char* message;
        int retry_after;
        bool retryable;
    } steps[] = {
        {"pending", "Waiting for xAI approval. Complete sign-in on the verification page.", 2, true},
        {"slow_down", "xAI asked TALIX to wait a little longer before checking again.", 3, true},
        {"authorized", "xAI approved the sign-in and the renewable session is stored.", 0, false},
        // A late poll after the connection asks nobody.
        {"authorized", "xAI approved the sign-in and the renewable session is stored.", 0, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.phase);
        const Answer polled = poll();
        ASSERT_TRUE(polled.ok) << polled.error();
        EXPECT_EQ(polled.value["phase"], step.phase);
        EXPECT_EQ(polled.value["message"], step.message);
        EXPECT_EQ(polled.value["retryAfterSeconds"], step.retry_after);
        EXPECT_EQ(polled.value["retryable"], step.retryable);
    }
    EXPECT_EQ(token_requests(), 3);
    const std::string token_ref = oauth::provider_oauth_token_id(7, "xAI", pending->state);
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "oauth_connected");
    EXPECT_EQ(stored_ref(), token_ref);
    EXPECT_EQ(pending_rows(), 0);
    auto token = oauth::load_and_validate_provider_oauth_token(token_ref);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ((*token)["refresh_token"], "rt-1");
    EXPECT_EQ(text("SELECT proof FROM receipts WHERE action = 'Complete xAI Device Authorization'"),
              "account_ref=account.7\nmethod=oauth-device-code\nsecret_storage=encrypted workspace database\n"
              "cipher_key_storage=os credential store\ntoken_ref=" + token_ref +
                  "\nassistant_available=true\nrefresh_token_required=true\nraw_secrets_logged=false");
}

TEST_F(XaiDeviceCommands, TerminalPollAnswersEndTheAttempt) {
    const struct {
        const char* what;
        int status;
        std::string body;
        const char* phase;
        const char* code;
        std::string message;
    } cases[] = {
        {"denied with a description", 400, R"({"error":"access_denied","error_description":"\u0007User said no "})",
         "denied", "denied", "xAI denied this sign-in: User said no"},
        {"denied without one", 400, R"({"error":"access_denied","error_description":"  "})", "denied", "denied",
         "xAI denied this sign-in. Start a new login if you want to try again."},
        {"expired token", 400, R"({"error":"expired_token"})", "expired", "expired",
         "The xAI device code expired. Start a new login to try again."},
        {"no refresh token", 200, R"({"access_token":"at-1","token_type":"Bearer"})", "failed",
         "refresh_token_missing",
         "xAI approved sign-in but did not return a renewable session. Start a new login to try again."},
        {"server fault", 500, "<html>", "failed", "failed",
         "xAI authorization could not complete. Check the network, then start a new login."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_device_attempt();
        ASSERT_FALSE(HasFailure());
        script_token(c.status, c.body);
        const Answer polled = poll();
        ASSERT_TRUE(polled.ok) << polled.error();
        EXPECT_EQ(polled.value["phase"], c.phase);
        EXPECT_EQ(polled.value["message"], c.message);
        EXPECT_EQ(polled.value["retryable"], false);
        EXPECT_EQ(polled.value["state"]["provider"]["status"], "oauth_error");
        EXPECT_EQ(polled.value["state"]["provider"]["oauthError"], c.message);
        EXPECT_EQ(text("SELECT result FROM receipts WHERE action = 'Finish xAI Device Authorization' "
                       "ORDER BY rowid DESC LIMIT 1"),
                  c.code);
        EXPECT_EQ(pending_rows(), 0);

        const Answer again = poll();
        ASSERT_TRUE(again.ok) << again.error();
        EXPECT_EQ(again.value["phase"], "failed");
        EXPECT_EQ(again.value["message"], "There is no pending xAI device authorization.");
    }
}

TEST_F(XaiDeviceCommands, AnExpiredAttemptEndsWithoutAskingXai) {
    start_device_attempt();
    ASSERT_FALSE(HasFailure());
    const std::string reference = pending_ref();
    auto pending = oauth::load_provider_oauth_pending(reference);
    ASSERT_TRUE(pending) << pending.error();
    pending->expires_at_epoch_ms = 1;
    ASSERT_TRUE(oauth::store_provider_oauth_pending(reference, *pending));

    const Answer polled = poll();
    ASSERT_TRUE(polled.ok) << polled.error();
    EXPECT_EQ(polled.value["phase"], "expired");
    EXPECT_EQ(polled.value["message"], "The xAI device code expired. Start a new login to try again.");
    EXPECT_EQ(token_requests(), 0);
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "oauth_error");
    EXPECT_EQ(pending_rows(), 0);
}

TEST_F(XaiDeviceCommands, StartAndPollRefuseWhatIsNotAnXaiBrowserAttempt) {
    const Answer nothing = call("start_xai_device_authorization");
    ASSERT_FALSE(nothing.ok);
    EXPECT_EQ(nothing.error(), "Start an xAI browser login before switching to device-code authorization.");

    exec("INSERT INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, status, "
         "assistant_available, state_revision, updated_at) VALUES ('default', 0, 'openai', 'oauth', 7, "
         "'account:7:provider:openai:oauth-pending:st', 'oauth_pending', 0, 4, 't')");
    const Answer openai = call("start_xai_device_authorization");
    ASSERT_FALSE(openai.ok);
    EXPECT_EQ(openai.error(), "Start an xAI browser login before switching to device-code authorization.");
    const Answer polled = poll();
    ASSERT_TRUE(polled.ok) << polled.error();
    EXPECT_EQ(polled.value["phase"], "failed");
    EXPECT_EQ(polled.value["message"], "There is no pending xAI device authorization.");
    EXPECT_EQ(polled.value["retryAfterSeconds"], 0);
    EXPECT_EQ(text("SELECT status || '/' || state_revision FROM provider_state"), "oauth_pending/4");

    // A browser attempt not yet converted is not a device attempt to poll.
    exec("DELETE FROM provider_state");
    start_browser_attempt();
    const Answer early = poll();
    ASSERT_FALSE(early.ok);
    EXPECT_EQ(early.error(), "xAI device-code authorization has not been started.");
    EXPECT_EQ(token_requests(), 0);
}

TEST_F(XaiDeviceCommands, CancelNeedsTheCurrentAttempt) {
    const Answer blank = cancel("   ");
    ASSERT_FALSE(blank.ok);
    EXPECT_EQ(blank.error(), "xAI device authorization attempt is unavailable.");
    const Answer not_xai = cancel("some-attempt");
    ASSERT_FALSE(not_xai.ok);
    EXPECT_EQ(not_xai.error(), "The active provider is not xAI.");

    const json::Value device = start_device_attempt();
    ASSERT_FALSE(HasFailure());
    const Answer other = cancel("another-attempt");
    ASSERT_FALSE(other.ok);
    EXPECT_EQ(other.error(), "The pending xAI authorization attempt changed before cancellation.");
    EXPECT_EQ(pending_rows(), 1);

    const Answer cancelled = cancel(device["attemptId"].get<std::string>());
    ASSERT_TRUE(cancelled.ok) << cancelled.error();
    EXPECT_NE(cancelled.value["provider"]["status"], "oauth_pending");
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_NE(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "oauth_pending");
}

TEST_F(XaiDeviceCommands, CancellingTheAttemptThatConnectedDisconnects) {
    const json::Value device = start_device_attempt();
    ASSERT_FALSE(HasFailure());
    script_token(200, R"({"access_token":"at-1","refresh_token":"rt-1","token_type":"Bearer","expires_in":3600})");
    ASSERT_EQ(poll().value["phase"], "authorized");

    const Answer other = cancel("another-attempt");
    ASSERT_TRUE(other.ok) << other.error();
    EXPECT_EQ(other.value["provider"]["status"], "oauth_connected");

    const Answer cancelled = cancel(device["attemptId"].get<std::string>());
    ASSERT_TRUE(cancelled.ok) << cancelled.error();
    EXPECT_EQ(cancelled.value["provider"]["status"], "not_configured");
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_oauth_sealed_secrets WHERE secret_kind = 'token'"), 0);
}

}  // namespace xai_device_commands_test
}  // namespace talix::providers
