// The sign-in window for real under a private X server: the provider's page
// from a loopback HTTPS server with a private CA, the window's control links,
// the callback it keeps instead of loading, the user's close, the reopen that
// keeps the attempt, what a provider page can reach (no command bridge) and
// the two standard-error lines; and the hand-off to the browser, whose
// recording opener follows the authorization redirect into the listener.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "../../shell/shared_display.h"
#include "background/provider_oauth_window.h"
#include "common/ids.h"
#include "dispatcher/test_support.h"
#include "oauth_fixture.h"
#include "providers/oauth/authorization_window.h"
#include "providers/oauth/config.h"
#include "providers/oauth/listener_registry.h"
#include "providers/oauth/signin_window.h"
#include "providers/provider_commands.h"
#include "providers/provider_state.h"
#include "providers/xai_device_commands.h"
#include "support/http_server.h"

namespace talix::providers::oauth {
namespace {

constexpr std::int64_t ACCOUNT = 7;

class SignInWindowTest : public test::OAuthStorageTest {
protected:
    void SetUp() override {
        auto display = shell::testing::SharedDisplay::ensure();
        ASSERT_TRUE(display) << display.error();
        OAuthStorageTest::SetUp();
        if (HasFatalFailure()) return;
        auto port = talix::test::free_loopback_port();
        ASSERT_TRUE(port);
        m_port = *port;
        auto server = talix::test::HttpServer::start_https(talix::test::respond_with(
            [this](const talix::test::HttpRequest& request) { return serve(request); }));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_env.set("TALIX_OPENAI_OAUTH_URL", "https://127.0.0.1:" + std::to_string(m_server->port()));
        m_env.set("TALIX_OPENAI_OAUTH_CA_FILE", m_server->ca_file().string());
        // The same stand-in answers for xAI under the name its certificate
        // carries, which becomes the trusted xAI domain here.
        m_env.set("TALIX_XAI_OAUTH_URL", xai_origin());
        m_env.set("TALIX_XAI_TRUSTED_DOMAIN", "localhost");
        m_env.set("TALIX_XAI_OAUTH_CA_FILE", m_server->ca_file().string());
        m_env.set("TALIX_XAI_OAUTH_CLIENT_ID", "00000000-0000-4000-8000-000000000001");
        auto initialized = workspace::initialize_workspace_at(root());
        ASSERT_TRUE(initialized) << initialized.error();
        sign_in();
        start_attempt();
        m_main = m_app->open_window("main");
    }
    void TearDown() override {
        if (auto* window = find_window()) gtk_widget_destroy(window);
        pump_until([] { return false; }, std::chrono::milliseconds(50));
        stop_all_oauth_callback_listeners();
        OAuthStorageTest::TearDown();
    }

    std::string xai_origin() const { return "https://localhost:" + std::to_string(m_server->port()); }

    talix::test::HttpResponse serve(const talix::test::HttpRequest& request) {
        if (request.path == "/.well-known/openid-configuration") {
            return {200, {{"Content-Type", "application/json"}},
                    R"({"authorization_endpoint":")" + xai_origin() + R"(/oauth2/authorize","token_endpoint":")" +
                        xai_origin() + R"(/oauth2/token"})"};
        }
        if (request.path == "/oauth2/device/code") {
            return {200, {{"Content-Type", "application/json"}},
                    R"({"device_code":"dev-secret-1","user_code":"ABCD-EFGH","verification_uri":")" + xai_origin() +
                        R"(/device","expires_in":900,"interval":2})"};
        }
        if (request.path == "/oauth/authorize" || request.path == "/oauth2/authorize") {
            if (m_redirect_to_callback) {
                const std::string code = "good-code";
                return {302, {{"Location", m_pending.redirect_uri + "?code=" + code + "&state=" + m_pending.state}}, ""};
            }
            // The page reports what a provider page can reach of the program.
            // Each page's report has an address of its own: the web process
            // may hand a later page an image it already asked for at the same
            // address, whatever the reply said about caching.
            return {200, {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}},
                    "<!doctype html><html><body><p>Sign in to the provider stand-in.</p><script>"
                    "new Image().src = '/report?talix=' + typeof window.talix + '&handler=' + "
                    "typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talix)"
                    " + '&page=" + std::to_string(++s_pages) + "';"
                    "</script></body></html>"};
        }
        if (request.path == "/sparse") {
            return {200, {{"Content-Type", "text/html"}}, "<!doctype html><html><body><p>" + request.query +
                                                              "</p></body></html>"};
        }
        if (request.path == "/oauth/token") {
            ++m_exchanges;
            return {200, {{"Content-Type", "application/json"}},
                    R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"token_type":"Bearer"})"};
        }
        // Never from a cache: a second window's page must ask again for its
        // report to be counted.
        return {204, {{"Cache-Control", "no-store"}}, ""};
    }

    void sign_in() {
        auto connection = db();
        ASSERT_TRUE(connection.execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
            "updated_at) VALUES ('default', 'active', ?1, 'cred', 'm', 1, '2026-01-01T00:00:00Z')",
            ACCOUNT));
        ASSERT_TRUE(connection.execute(
            "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
            "transition_state, updated_at) VALUES ('default', ?1, 1, 'active', '2026-01-01T00:00:00Z')",
            "account." + std::to_string(ACCOUNT)));
    }

    // A pending sign-in of `provider` ("openai" or "xai") on `state`.
    void start_attempt(const std::string& provider = "openai", const std::string& state = "state-1") {
        const bool xai = provider == "xai";
        m_pending = ProviderOAuthPendingSecret{};
        m_pending.provider = provider;
        m_pending.owner_account_id = ACCOUNT;
        m_pending.token_url = m_server->url("/oauth/token");
        m_pending.client_id = "client-1";
        m_pending.redirect_uri = xai ? "http://127.0.0.1:" + std::to_string(m_port) + "/callback"
                                     : "http://localhost:" + std::to_string(m_port) + "/auth/callback";
        m_pending.code_verifier = "verifier-1";
        m_pending.code_challenge = oauth_code_challenge("verifier-1");
        m_pending.state = state;
        m_pending.created_at_epoch_ms = now_epoch_millis();
        m_pending.expires_at_epoch_ms = now_epoch_millis() + 600000;
        m_pending.oauth_flow = "authorization_code";
        const std::string ref = provider_oauth_pending_id(ACCOUNT, provider, state);
        ASSERT_TRUE(store_provider_oauth_pending(ref, m_pending));
        auto connection = db();
        auto current = load_provider_state_for_account(connection, ACCOUNT);
        ASSERT_TRUE(current) << current.error();
        ProviderSetupState next = *current;
        next.configured = false;
        next.provider = provider;
        next.method = "oauth";
        next.owner_account_id = ACCOUNT;
        next.credential_ref = ref;
        next.oauth_auth_url = xai ? xai_origin() + "/oauth2/authorize?client_id=client-1&state=" + state
                                  : m_server->url("/oauth/authorize") + "?client_id=client-1&state=" + state;
        next.status = "oauth_pending";
        next.state_revision = current->state_revision + 1;
        next.updated_at = now_rfc3339();
        ASSERT_TRUE(upsert_provider_state(connection, next));
    }

    std::string status() {
        auto connection = db();
        auto state = load_provider_state_for_account(connection, ACCOUNT);
        if (!state) throw std::runtime_error(state.error());
        return state->status;
    }

    // Runs the main loop until `done` or the limit has passed; whether it
    // held. The limit only bounds a failure, as long as the shell's page
    // waits: each sign-in window starts web and network processes of its
    // own and loads its page over TLS, which a loaded machine stretches
    // from about a second to tens of seconds.
    static bool pump_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // Runs a command on a thread of its own, as its lane does,
    // while the main loop turns.
    template <typename F>
    auto run_command(F&& command) {
        std::optional<decltype(command())> answer;
        std::thread worker([&] { answer.emplace(command()); });
        pump_until([&] { return answer.has_value(); });
        worker.join();
        return std::move(*answer);
    }

    static GtkWidget* find_window() {
        GList* all = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* it = all; it != nullptr; it = it->next) {
            const char* role = gtk_window_get_role(GTK_WINDOW(it->data));
            if (role != nullptr && std::string_view(role) == PROVIDER_OAUTH_WINDOW_LABEL) found = GTK_WIDGET(it->data);
        }
        g_list_free(all);
        return found;
    }

    int completed_events() const {
        int n = 0;
        for (const auto& e : m_app->events()) n += e.name == PROVIDER_OAUTH_COMPLETED_EVENT ? 1 : 0;
        return n;
    }

    std::size_t requests_of(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& r : m_server->requests()) n += r.path == path ? 1 : 0;
        return n;
    }
    bool requested(std::string_view path) const { return requests_of(path) > 0; }

    std::int64_t cancel_receipts() {
        auto connection = db();
        auto value = connection.query_one("SELECT count(*) FROM receipts WHERE action = 'Cancel Provider Login'",
                                          [](const storage::Statement& r) { return r.column_int64(0); });
        if (!value || !*value) throw std::runtime_error("count");
        return **value;
    }

    // Opens the window and waits until the provider page has reported.
    ProviderOAuthPollResult open_window() {
        const std::size_t reports = requests_of("/report");
        auto opened = run_command([&] { return open_provider_oauth_authorization(m_app); });
        EXPECT_TRUE(opened) << opened.error();
        EXPECT_TRUE(pump_until([&] { return requests_of("/report") > reports; }))
            << "the provider page did not report; the window shows " << shown();
        return opened ? *opened : ProviderOAuthPollResult{};
    }

    // What the window's view holds, for a failure's message.
    static std::string shown() {
        GtkWidget* window = find_window();
        if (window == nullptr) return "<no window>";
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
        const char* uri = webkit_web_view_get_uri(view);
        return std::string(uri ? uri : "<no address>") +
               (webkit_web_view_is_loading(view) ? " (still loading)" : " (loaded)");
    }

    // Runs `script` in the window's page and returns its result as text.
    static std::string evaluate(const std::string& script) {
        GtkWidget* window = find_window();
        if (window == nullptr) return "<no window>";
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
        std::optional<std::string> result;
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
                auto* out = static_cast<std::optional<std::string>*>(data);
                if (value == nullptr) {
                    out->emplace("<error>");
                    return;
                }
                char* text = jsc_value_to_string(value);
                out->emplace(text ? text : "");
                g_free(text);
                g_object_unref(value);
            },
            &result);
        pump_until([&] { return result.has_value(); });
        return result.value_or("<no answer>");
    }

    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    std::shared_ptr<dispatcher::testing::TestWindow> m_main;
    std::unique_ptr<talix::test::HttpServer> m_server;
    std::atomic<int> m_exchanges{0};
    std::atomic<bool> m_redirect_to_callback{false};
    // Pages served in this process, across tests: one web process serves them all.
    static inline std::atomic<int> s_pages{0};
    std::uint16_t m_port = 0;
    ProviderOAuthPendingSecret m_pending;
};

TEST_F(SignInWindowTest, ShowsTheProviderPageWithoutTheBridgeAndLogsNoQuery) {
    ::testing::internal::CaptureStderr();
    const auto reply = open_window();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.phase, "waiting");
    EXPECT_EQ(reply.message.rfind("An OpenAI sign-in window is ready.", 0), 0u) << reply.message;
    ASSERT_NE(find_window(), nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(find_window())), "Connect openai to TALIX OS");

    const std::string expected = "TALIX provider authorization navigation: https://127.0.0.1:" +
                                 std::to_string(m_server->port()) + "/oauth/authorize\n";
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_EQ(err.find("state-1"), std::string::npos) << err;
    EXPECT_EQ(err.find("client-1"), std::string::npos) << err;

    for (const auto& r : m_server->requests()) {
        if (r.path != "/report") continue;
        EXPECT_TRUE(r.query.starts_with("talix=undefined&handler=undefined&page="))
            << "a provider page reached the bridge: " << r.query;
    }
    EXPECT_EQ(status(), "oauth_pending");
    EXPECT_EQ(completed_events(), 0);
}

TEST_F(SignInWindowTest, ControlLinksActOnceAndUnknownHostsDoNothing) {
    const struct {
        const char* link;
        const char* status_after;
        int events;
        bool window_closes;
    } cases[] = {
        {"talix-oauth://other", "oauth_pending", 0, false},
        {"talix-oauth://recover", "oauth_pending", 0, true},
        {"talix-oauth://cancel", "not_configured", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        open_window();
        ASSERT_NE(find_window(), nullptr);
        const int before = completed_events();
        background::run_script_in_provider_oauth_window(std::string("window.location.href = '") + c.link + "';");
        if (c.window_closes) {
            EXPECT_TRUE(pump_until([] { return find_window() == nullptr; }));
        }
        EXPECT_TRUE(pump_until([&] { return completed_events() - before == c.events && status() == c.status_after; }));
        // Let anything late arrive: a second cancel would emit again.
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(completed_events() - before, c.events);
        EXPECT_EQ(status(), c.status_after);
        EXPECT_EQ(find_window() == nullptr, c.window_closes);
    }
    EXPECT_GE(m_main->shows(), 2);  // recover and cancel bring the main window forward
}

TEST_F(SignInWindowTest, PageScriptAddsTheStripAndTheFailurePage) {
    open_window();
    // The listener is this attempt's, so the browser route is on.
    EXPECT_TRUE(pump_until([] { return evaluate("!!document.getElementById('talix-oauth-browser-strip')") == "true"; }));
    EXPECT_EQ(evaluate("window.__TALIX_SHOW_PROVIDER_OAUTH_FAILURE__(); "
                       "document.querySelectorAll('#talix-provider-oauth-failure button').length"),
              "4");
    EXPECT_EQ(evaluate("document.title"), "Provider sign-in needs attention");
    EXPECT_EQ(evaluate("!!document.getElementById('talix-oauth-browser-strip')"), "false");

}

TEST_F(SignInWindowTest, WithoutTheListenerNoBrowserRouteAndEmptyPagesAreReplaced) {
    // Another program holds the callback port: the window still opens, with
    // no way to the browser.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    const auto reply = open_window();
    EXPECT_EQ(reply.phase, "waiting");
    EXPECT_EQ(reply.state.provider.value("oauthListenerReady", true), false);
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(evaluate("!!document.getElementById('talix-oauth-browser-strip')"), "false");
    EXPECT_EQ(evaluate("window.__TALIX_SHOW_PROVIDER_OAUTH_FAILURE__(); "
                       "[...document.querySelectorAll('#talix-provider-oauth-failure button')].map(b => b.id).join()"),
              "talix-oauth-resume,talix-oauth-recover,talix-oauth-cancel");

    // A page with less than 16 characters of text and no controls counts as
    // empty after 8 s.
    const struct {
        const char* text;
        const char* replaced;
    } cases[] = {
        {"exactly16chars!!", "false"},
        {"only15chars!!!!", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        background::run_script_in_provider_oauth_window("window.location.href = '/sparse?" + std::string(c.text) + "';");
        ASSERT_TRUE(pump_until([&] { return evaluate("document.body ? document.body.innerText.trim() : ''") == c.text; }));
        // Past the check: the page has been up for 8 s.
        ASSERT_TRUE(pump_until([] { return evaluate("performance.now() > 8500") == "true"; }));
        EXPECT_EQ(evaluate("!!document.getElementById('talix-provider-oauth-failure')"), c.replaced);
    }
    close(holder);
}

TEST_F(SignInWindowTest, KeepsTheCallbackInsteadOfLoadingIt) {
    open_window();
    background::run_script_in_provider_oauth_window("window.location.href = '" + m_pending.redirect_uri +
                                                     "?code=window-code&state=state-1';");
    ASSERT_TRUE(pump_until([&] { return completed_events() == 1 && find_window() == nullptr; }));
    auto record = load_provider_oauth_callback(m_pending);
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(record->has_value());
    EXPECT_EQ((*record)->callback_url.value_or(""), m_pending.redirect_uri + "?code=window-code&state=state-1");
    EXPECT_EQ((*record)->state, "state-1");
    // The listener never saw it (it would have exchanged the code), and the
    // window's close did not cancel.
    EXPECT_EQ(m_exchanges.load(), 0);
    EXPECT_EQ(status(), "oauth_pending");
}

TEST_F(SignInWindowTest, UserCloseCancelsButReopenKeepsTheAttempt) {
    open_window();
    open_window();  // closes the first window without cancelling
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(status(), "oauth_pending");
    EXPECT_EQ(completed_events(), 0);
    ASSERT_NE(find_window(), nullptr);

    gtk_window_close(GTK_WINDOW(find_window()));
    ASSERT_TRUE(pump_until([&] { return completed_events() == 1 && status() != "oauth_pending"; }));
    EXPECT_EQ(find_window(), nullptr);
    EXPECT_GE(m_main->shows(), 1);
}

// Regression: a close posted late by an earlier attempt (from the thread
// that kept its callback) closed whatever sign-in window was open by then,
// and so cancelled the next attempt; such a close is now for its own
// window only.
TEST_F(SignInWindowTest, ALateCloseOfAnEarlierWindowLeavesTheNewerOneOpen) {
    const auto earlier = std::make_shared<int>(1);
    const auto newer = std::make_shared<int>(2);
    int closes = 0;
    background::ProviderOAuthWindowSpec spec{
        .title = "Sign in",
        .uri = m_server->url("/sparse"),
        .page_script = "",
        .extra_ca_file = m_server->ca_file(),
        .navigation = [](const std::string&) { return true; },
        .close_requested = [&closes] { ++closes; },
        .owner = earlier,
    };
    ASSERT_TRUE(run_command([&] { return background::open_provider_oauth_window(spec); }));
    spec.owner = newer;
    ASSERT_TRUE(run_command([&] { return background::open_provider_oauth_window(spec); }));
    background::close_provider_oauth_window_of(earlier);
    // Runs after the close above and the delete request it would make.
    bool passed = false;
    g_idle_add(
        +[](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &passed);
    ASSERT_TRUE(pump_until([&] { return passed; }));
    ASSERT_TRUE(pump_until([] { return true; }));
    EXPECT_EQ(closes, 0);
    EXPECT_NE(find_window(), nullptr);

    background::close_provider_oauth_window_of(newer);
    ASSERT_TRUE(pump_until([] { return find_window() == nullptr; }));
    EXPECT_EQ(closes, 1);
}

// The browser: follows the authorization redirect into the listener.
int follow(const std::string& target, const std::string& ca) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return static_cast<int>(rc);
}

TEST_F(SignInWindowTest, BrowserHandOffFollowsTheRedirectIntoTheListener) {
    m_redirect_to_callback = true;
    std::vector<std::string> opened;
    std::mutex opened_mutex;
    const std::string ca = m_server->ca_file().string();
    std::thread browser;
    struct Joiner {
        std::thread& thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } joiner{browser};
    std::atomic<int> browser_result{-1};
    // As the desktop's opener, it starts the browser and does not wait for it.
    background::register_system_browser_opener([&](std::string_view url) -> Result<void> {
        {
            std::lock_guard lock(opened_mutex);
            opened.emplace_back(url);
        }
        browser = std::thread([&, target = std::string(url)] { browser_result = follow(target, ca); });
        return {};
    });
    ::testing::internal::CaptureStderr();
    auto reply = run_command([&] { return open_provider_oauth_in_browser(m_app); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    background::register_system_browser_opener(nullptr);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->phase, "waiting");
    EXPECT_EQ(reply->message.rfind("Your default browser now has the openai sign-in.", 0), 0u) << reply->message;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find("state=state-1"), std::string::npos);  // the full URL goes to the browser
    EXPECT_NE(err.find("TALIX provider authorization handed to the system browser: https://127.0.0.1:" +
                       std::to_string(m_server->port()) + "/oauth/authorize\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("state-1"), std::string::npos) << err;
    ASSERT_TRUE(pump_until([&] { return status() == "oauth_connected"; }));
    if (browser.joinable()) browser.join();
    EXPECT_EQ(browser_result.load(), CURLE_OK);
    EXPECT_EQ(m_exchanges.load(), 1);
}

// Switching to the code sign-in and disconnecting close the sign-in window
// themselves. Its close handler must not cancel then: the code sign-in keeps
// the attempt, and the disconnect removes it itself (a cancel would race its
// commit). Either would show as a cancel receipt or a completion event.
TEST_F(SignInWindowTest, TheCodeSignInAndDisconnectCloseTheWindowWithoutCancelling) {
    ProviderSetupServices services = production_provider_setup_services();
    const struct {
        const char* name;
        const char* provider;
        const char* state;
        std::function<Result<void>()> act;
        const char* status_after;
    } cases[] = {
        {"the xAI code sign-in", "xai", "state-2",
         [&]() -> Result<void> {
             auto started = TRY(start_xai_device_authorization(*m_app, services));
             if (started.device.user_code != "ABCD-EFGH") return fail("user code " + started.device.user_code);
             return {};
         },
         "oauth_pending"},
        {"disconnect", "openai", "state-3",
         [&]() -> Result<void> {
             (void)TRY(disconnect_provider(*m_app, services));
             return {};
         },
         "not_configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_attempt(c.provider, c.state);
        const auto opened = open_window();
        ASSERT_EQ(opened.phase, "waiting") << opened.message;
        ASSERT_NE(find_window(), nullptr);
        const int events = completed_events();
        const std::int64_t cancels = cancel_receipts();

        auto acted = run_command(c.act);
        ASSERT_TRUE(acted) << acted.error();
        EXPECT_TRUE(pump_until([] { return find_window() == nullptr; }));
        // Long enough for a close handler's cancel to have landed.
        pump_until([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(completed_events(), events);
        EXPECT_EQ(cancel_receipts(), cancels);
        EXPECT_EQ(status(), c.status_after);
    }
    // The code sign-in's attempt is still there, as a device attempt.
    auto device = load_provider_oauth_pending(provider_oauth_pending_id(ACCOUNT, "xai", "state-2"));
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->oauth_flow, "device_code");
}

TEST_F(SignInWindowTest, NothingPendingOpensNothing) {
    auto cancelled = cancel_provider_oauth_attempt();
    ASSERT_TRUE(cancelled) << cancelled.error();
    for (const bool browser : {false, true}) {
        SCOPED_TRACE(browser);
        auto reply = run_command([&] {
            return browser ? open_provider_oauth_in_browser(m_app) : open_provider_oauth_authorization(m_app);
        });
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->phase, "credential_error");
        EXPECT_TRUE(reply->retryable);
        EXPECT_EQ(find_window(), nullptr);
    }
}

}  // namespace
}  // namespace talix::providers::oauth
