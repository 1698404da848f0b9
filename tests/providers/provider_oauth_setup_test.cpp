// Starting an OAuth sign-in through "save_provider_setup" with the real
// keyring, workspace database and loopback listener: the sealed attempt and
// its authorization URL (state and PKCE), the custom-provider refusals that
// change nothing, a second start replacing the first attempt, a busy
// callback port, and the whole road: save, a browser's request to the
// authorization stand-in redirected into the listener, one code exchange,
// "oauth_connected".
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "command_fixture.h"
#include "common/ids.h"
#include "providers/oauth/config.h"
#include "providers/oauth/listener_registry.h"
#include "providers/oauth/records.h"
#include "providers/oauth/url.h"
#include "support/temp_dir.h"

namespace talix::providers {
namespace provider_oauth_setup_test {

using test::Answer;

class ProviderOAuthSetup : public test::ProviderCommands {
protected:
    void SetUp() override {
        ProviderCommands::SetUp();
        if (HasFatalFailure()) return;
        // The exchange trusts the extra CA of the OpenAI origin setting for
        // its host; the custom provider's token endpoint lives there too.
        m_env.set("TALIX_OPENAI_OAUTH_URL", m_standin->origin());
        m_env.set("TALIX_OPENAI_OAUTH_CA_FILE", m_standin->server().ca_file().string());
        auto port = talix::test::free_loopback_port();
        ASSERT_TRUE(port) << port.error();
        m_port = *port;
        m_standin->on("POST /oauth/token", [this](talix::test::HttpExchange& exchange) {
            ++m_exchanges;
            const bool good = exchange.request().body.find("code=good-code") != std::string::npos;
            exchange.respond({good ? 200 : 400,
                              {{"Content-Type", "application/json"}},
                              good ? R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600})"
                                   : R"({"error":"invalid_grant"})"});
        });
    }
    void TearDown() override {
        oauth::stop_all_oauth_callback_listeners();
        ProviderCommands::TearDown();
    }

    std::string redirect_uri() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/callback"; }

    json::Value custom_input() const {
        return {{"provider", "Gemini"},
                {"method", " oauth "},
                {"oauthAuthUrl", m_standin->origin() + "/authorize"},
                {"oauthTokenUrl", m_standin->origin() + "/oauth/token"},
                {"oauthClientId", "client-1"},
                {"oauthScopes", "read, write"},
                {"oauthRedirectUri", redirect_uri()}};
    }

    Answer start(const json::Value& input) { return call("save_provider_setup", {{"input", input}}); }

    static std::string query_value(const oauth::ParsedUrl& url, const std::string& name) {
        for (const auto& [key, value] : oauth::parse_form_urlencoded(url.query.value_or("")))
            if (key == name) return value;
        return "";
    }

    std::int64_t sealed_count(const std::string& kind) {
        return count("SELECT COUNT(*) FROM provider_oauth_sealed_secrets WHERE secret_kind = '" + kind + "'");
    }

    std::uint16_t m_port = 0;
    std::atomic<int> m_exchanges{0};
};

TEST_F(ProviderOAuthSetup, StartingSealsAnAttemptAndListensForItsCallback) {
    const std::uint64_t before = now_epoch_millis();
    const Answer answer = start(custom_input());
    const std::uint64_t after = now_epoch_millis();
    ASSERT_TRUE(answer.ok) << answer.error();
    const json::Value& provider = answer.value["provider"];
    EXPECT_EQ(provider["status"], "oauth_pending");
    EXPECT_EQ(provider["provider"], "gemini");  // a built-in provider, saved in lower case
    EXPECT_EQ(provider["method"], "oauth");
    EXPECT_EQ(provider["configured"], false);
    EXPECT_EQ(provider["assistantAvailable"], false);
    EXPECT_EQ(provider["oauthListenerReady"], true);
    EXPECT_TRUE(provider["oauthError"].is_null()) << provider.dump();
    EXPECT_EQ(provider["oauthRedirectUri"], redirect_uri());
    EXPECT_EQ(provider["oauthScopes"], json::Value::array({"read", "write"}));
    const auto expires = provider["oauthExpiresAtEpochMs"].get<std::uint64_t>();
    EXPECT_GE(expires, before + 600000);
    EXPECT_LE(expires, after + 600000);

    const std::string reference = provider["credentialRef"].get<std::string>();
    ASSERT_TRUE(reference.starts_with("account:7:provider:gemini:oauth-pending:")) << reference;
    auto pending = oauth::load_provider_oauth_pending(reference);
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(reference, oauth::provider_oauth_pending_id(7, "Gemini", pending->state));
    EXPECT_EQ(pending->owner_account_id, 7);
    EXPECT_EQ(pending->token_url, m_standin->origin() + "/oauth/token");
    EXPECT_EQ(pending->client_id, "client-1");
    EXPECT_EQ(pending->redirect_uri, redirect_uri());
    EXPECT_EQ(pending->code_challenge, oauth::oauth_code_challenge(pending->code_verifier));
    EXPECT_EQ(pending->expires_at_epoch_ms, expires);
    EXPECT_EQ(pending->expires_at_epoch_ms - pending->created_at_epoch_ms, 600000u);
    EXPECT_EQ(pending->oauth_flow, "authorization_code");
    EXPECT_FALSE(pending->previous_credential_ref);
    EXPECT_FALSE(pending->device_code);
    EXPECT_TRUE(oauth::oauth_callback_listener_is_ready(*pending));

    auto url = oauth::parse_absolute_url(provider["oauthAuthUrl"].get<std::string>());
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->path, "/authorize");
    EXPECT_EQ(query_value(*url, "response_type"), "code");
    EXPECT_EQ(query_value(*url, "client_id"), "client-1");
    EXPECT_EQ(query_value(*url, "redirect_uri"), redirect_uri());
    EXPECT_EQ(query_value(*url, "state"), pending->state);
    EXPECT_EQ(query_value(*url, "code_challenge"), pending->code_challenge);
    EXPECT_EQ(query_value(*url, "code_challenge_method"), "S256");
    EXPECT_EQ(url->serialize().find(pending->code_verifier), std::string::npos);

    EXPECT_EQ(text("SELECT proof FROM receipts WHERE action = 'TALIX Core Provider Setup'"),
              "account_ref=account.7\nmethod=oauth\nsecret_storage=os credential store pending oauth secret\n"
              "assistant_available=false\nredirect_uri=" + redirect_uri() + "\nfallback_port_used=false");
    EXPECT_EQ(text("SELECT result FROM receipts WHERE action = 'TALIX Core Provider Setup'"), "oauth_pending");
    EXPECT_EQ(m_exchanges, 0);
}

TEST_F(ProviderOAuthSetup, CustomProviderRefusalsChangeNothing) {
    struct Case {
        const char* what;
        const char* drop;
        std::string error;
    };
    const Case cases[] = {
        {"no authorization URL", "oauthAuthUrl", "OAuth setup requires an authorization URL."},
        {"no token URL", "oauthTokenUrl", "OAuth setup requires a token URL."},
        {"no client id", "oauthClientId", "OAuth setup requires a client ID."},
        {"no redirect URI", "oauthRedirectUri", "OAuth setup requires a redirect URI."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json::Value input = custom_input();
        input[c.drop] = "   ";
        const Answer answer = start(input);
        ASSERT_FALSE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action LIKE '%Provider%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_oauth_sealed_secrets"), 0);
}

TEST_F(ProviderOAuthSetup, ASecondStartReplacesThePendingAttempt) {
    const Answer first = start(custom_input());
    ASSERT_TRUE(first.ok) << first.error();
    const std::string first_ref = first.value["provider"]["credentialRef"].get<std::string>();
    auto first_pending = oauth::load_provider_oauth_pending(first_ref);
    ASSERT_TRUE(first_pending) << first_pending.error();

    const Answer second = start(custom_input());
    ASSERT_TRUE(second.ok) << second.error();
    const json::Value& provider = second.value["provider"];
    EXPECT_EQ(provider["status"], "oauth_pending");
    EXPECT_EQ(provider["stateRevision"], 2);
    EXPECT_EQ(provider["oauthListenerReady"], true) << second.value.dump();
    const std::string second_ref = provider["credentialRef"].get<std::string>();
    EXPECT_NE(second_ref, first_ref);

    auto gone = oauth::load_provider_oauth_pending(first_ref);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Pending OAuth secret is not available.");
    EXPECT_FALSE(oauth::oauth_callback_listener_is_ready(*first_pending));
    auto current = oauth::load_provider_oauth_pending(second_ref);
    ASSERT_TRUE(current) << current.error();
    EXPECT_TRUE(oauth::oauth_callback_listener_is_ready(*current));
    EXPECT_EQ(sealed_count("pending"), 1);
}

TEST_F(ProviderOAuthSetup, ABusyCallbackPortStillCommitsTheAttemptWithTheListenerError) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    const Answer answer = start(custom_input());
    ::close(blocker);
    ASSERT_TRUE(answer.ok) << answer.error();
    const json::Value& provider = answer.value["provider"];
    EXPECT_EQ(provider["status"], "oauth_pending");
    EXPECT_EQ(provider["oauthListenerReady"], false);
    ASSERT_TRUE(provider["oauthError"].is_string()) << provider.dump();
    EXPECT_NE(provider["oauthError"].get<std::string>().find(std::to_string(m_port)), std::string::npos)
        << provider["oauthError"].dump();
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "oauth_pending");
    EXPECT_EQ(sealed_count("pending"), 1);
}

TEST_F(ProviderOAuthSetup, TheBrowserRoadEndsConnectedAfterOneExchange) {
    const Answer answer = start(custom_input());
    ASSERT_TRUE(answer.ok) << answer.error();
    const std::string authorization = answer.value["provider"]["oauthAuthUrl"].get<std::string>();
    auto url = oauth::parse_absolute_url(authorization);
    ASSERT_TRUE(url) << url.error();
    const std::string state = query_value(*url, "state");
    // The authorization server signs the user in and sends the browser back
    // to the redirect URI with a code and the attempt's state.
    m_standin->on("GET " + url->path + "?" + url->query.value_or(""), [&](talix::test::HttpExchange& exchange) {
        exchange.respond({302, {{"Location", redirect_uri() + "?code=good-code&state=" + state}}, ""});
    });

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string page;
    const std::string ca = m_standin->server().ca_file().string();
    curl_easy_setopt(curl, CURLOPT_URL, authorization.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
    const CURLcode done = curl_easy_perform(curl);
    long status = 0;
    char* last = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last);
    const std::string landed = last != nullptr ? last : "";
    curl_easy_cleanup(curl);
    ASSERT_EQ(done, CURLE_OK) << curl_easy_strerror(done);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(landed.starts_with(redirect_uri())) << landed;
    EXPECT_NE(page.find("connected"), std::string::npos) << page;

    EXPECT_EQ(m_exchanges, 1);
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "oauth_connected")
        << text("SELECT oauth_error FROM provider_state WHERE owner_account_id = 7").value_or("");
    const auto token_ref = text("SELECT credential_ref FROM provider_state WHERE owner_account_id = 7");
    EXPECT_EQ(token_ref, oauth::provider_oauth_token_id(7, "Gemini", state));
    EXPECT_EQ(sealed_count("pending"), 0);
    EXPECT_EQ(sealed_count("token"), 1);
}

}  // namespace provider_oauth_setup_test
}  // namespace talix::providers
