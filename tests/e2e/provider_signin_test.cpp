// The OpenAI sign-in end to end in the real window: the authorization server
// is a loopback HTTPS stand-in (its CA trusted through the program's
// setting), the user saves an OAuth setup and chooses Open in browser, the
// recording opener plays the browser and follows the authorization redirect
// into the program's callback listener on the fixed port 1455, and the
// provider step shows the connection once the core has said
// "provider://oauth-completed". The port is machine-wide, so the case runs
// only in a network namespace of its own.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/standin_window_test.h"
#include "storage/sqlite.h"
#include "support/http_server.h"
#include "workspace/database.h"

namespace talix::e2e {
namespace provider_signin_test {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string REDIRECT_URI = "http://localhost:1455/auth/callback";

// The value of `name` in a query string, undecoded; empty when absent.
std::string query_value(std::string_view query, std::string_view name) {
    const std::string key = std::string(name) + "=";
    std::size_t at = 0;
    while (at <= query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        if (pair.starts_with(key)) return std::string(pair.substr(key.size()));
        at = end + 1;
    }
    return {};
}

class ProviderSignInWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        auto started = start_with_standins(
            {.serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); },
             .server_settings = [](const talix::test::HttpServer& server) -> StandinSettings {
                 const std::string origin = fmt::format("https://127.0.0.1:{}", server.port());
                 const std::string ca = server.ca_file().string();
                 return {
                     {"TALIX_OPENAI_OAUTH_URL", origin},
                     {"TALIX_OPENAI_OAUTH_CA_FILE", ca},
                     {OPENER_FOLLOWS_WITH_CA, ca},
                 };
             }});
        ASSERT_TRUE(started) << started.error();
        if (m_harness->network_isolation() != NetworkIsolation::private_namespace) {
            GTEST_SKIP() << "the callback port 1455 is machine-wide and no network namespace can be made here";
        }
        auto opened = open_window();
        ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
    }

    // The stand-in authorization server: the authorization page sends the
    // browser straight back with a code and the attempt's state; the token
    // endpoint counts exchanges and answers with a renewable token.
    void serve(talix::test::HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (request.method == "GET" && request.path == "/oauth/authorize") {
            const std::string state = query_value(request.query, "state");
            exchange.respond({302, {{"Location", REDIRECT_URI + "?code=stand-in-code&state=" + state}}, ""});
            return;
        }
        if (request.method == "POST" && request.path == "/oauth/token") {
            ++m_exchanges;
            if (request.body.find("code=stand-in-code") == std::string::npos) {
                exchange.respond({400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"});
                return;
            }
            exchange.respond({200,
                              {{"Content-Type", "application/json"}},
                              R"({"access_token":"at-e2e","refresh_token":"rt-e2e","expires_in":3600,)"
                              R"("token_type":"Bearer"})"});
            return;
        }
        exchange.respond({404, {}, ""});
    }

    // Signs account 7 in, the way the account code leaves the workspace.
    Result<void> sign_in() {
        auto db = TRY(workspace::open_database(*m_harness->workspace_root()));
        // One transaction, as the sign-in writes it: the running program reads
        // both rows and must never see one without the other.
        auto transaction = TRY(storage::Transaction::begin(db));
        TRY(db.execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'active', 7, 'cred', 'm', 1, '2026-01-01T00:00:00Z')"));
        TRY(db.execute(
            "UPDATE ondova_account_authority SET active_account_ref = 'account.7', transition_state = 'active' "
            "WHERE id = 'default'"));
        if (db.changes() != 1) return fail("the workspace has no authority row");
        return transaction.commit();
    }

    Result<std::int64_t> count(const std::string& sql) {
        auto db = TRY(workspace::open_database(*m_harness->workspace_root()));
        auto value = TRY(db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); }));
        return value.value_or(-1);
    }

    std::atomic<int> m_exchanges{0};
};

TEST_F(ProviderSignInWindowTest, OpenAISignInInTheBrowserReachesTheConnectedState) {
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_TRUE(click("#nav-providers"));

    // The user saves an OAuth setup of OpenAI: the attempt is pending.
    auto typed = driver().send_keys(*element("#provider-input-name"), "openai");
    ASSERT_TRUE(typed) << typed.error();
    ASSERT_TRUE(click("#provider-input-method option[value=\"oauth\"]"));
    ASSERT_TRUE(click(".provider-form button[type=\"submit\"]"));
    auto pending = element("#provider-status[data-status=\"oauth_pending\"]");
    ASSERT_TRUE(pending) << pending.error() << "\nlog: " << m_harness->log_tail();
    EXPECT_EQ(m_harness->opened_by_xdg_open().size(), 0u);

    // The page keeps what the core tells it about sign-ins.
    auto listening = driver().execute(
        "window.__signInEvents = []; window.talix.listen('provider://oauth-completed', "
        "(payload) => window.__signInEvents.push(payload)); return true;",
        json::array());
    ASSERT_TRUE(listening) << listening.error();

    // Open in browser: the opener gets the whole authorization address and,
    // as a browser, follows the stand-in's redirect into the listener.
    ASSERT_TRUE(click("#provider-oauth-browser"));
    auto connected = element("#provider-status[data-status=\"oauth_connected\"]");
    ASSERT_TRUE(connected) << connected.error() << "\nopened: " << fmt::format("{}", m_harness->opened_by_xdg_open())
                           << "\nfollowed: " << fmt::format("{}", m_harness->followed_by_xdg_open())
                           << "\nlog: " << m_harness->log_tail();
    // The listener's completion told the page so.
    auto events = wait_until("the completion event", [&]() -> Result<bool> {
        auto seen = TRY(driver().execute("return window.__signInEvents;", json::array()));
        return seen.is_array() && !seen.empty();
    });
    ASSERT_TRUE(events) << events.error();
    auto seen = driver().execute("return window.__signInEvents;", json::array());
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->at(0), json({{"status", "finished"}})) << seen->dump();
    auto shown = driver().element_text(*connected);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, "Signed in");
    auto pending_view = driver().find_element(".provider-pending");
    ASSERT_TRUE(pending_view) << pending_view.error();
    EXPECT_FALSE(pending_view->has_value());

    const auto opened = m_harness->opened_by_xdg_open();
    ASSERT_EQ(opened.size(), 1u);
    const std::string authorize = m_server->url("/oauth/authorize") + "?";
    ASSERT_TRUE(opened[0].starts_with(authorize)) << opened[0];
    const std::string query = opened[0].substr(authorize.size());
    const std::string state = query_value(query, "state");
    EXPECT_FALSE(state.empty()) << opened[0];
    EXPECT_EQ(query_value(query, "redirect_uri"), "http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback");
    EXPECT_EQ(query_value(query, "code_challenge_method"), "S256");
    // The listener answered the followed redirect with its connected page.
    EXPECT_EQ(m_harness->followed_by_xdg_open(),
              std::vector<std::string>{"200 " + REDIRECT_URI + "?code=stand-in-code&state=" + state});
    EXPECT_EQ(m_exchanges.load(), 1);

    // What is stored: the connection, its sealed token, no attempt left.
    auto status = count(
        "SELECT COUNT(*) FROM provider_state WHERE owner_account_id = 7 AND status = 'oauth_connected' "
        "AND assistant_available = 1");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 1);
    auto left = count("SELECT COUNT(*) FROM provider_oauth_sealed_secrets WHERE secret_kind IN ('pending', 'callback')");
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, 0);
    auto tokens = count("SELECT COUNT(*) FROM provider_oauth_sealed_secrets WHERE secret_kind = 'token'");
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(*tokens, 1);
}

}  // namespace provider_signin_test
}  // namespace talix::e2e
