// The Tailscale Serve setup against the scripted stand-in, inside the test's
// own network with a TLS front standing in for Serve's HTTPS site: every
// outcome row with its exact message and diagnostics, what ran, and what
// the listener record became.
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "base/json.h"
#include "listener_fixture.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/serve_setup.h"

namespace talix::ondova::listener {
namespace {

constexpr const char* DNS = "desk.tail1234.ts.net";
const std::string ROUTE = R"({"TCP":{"443":{"HTTPS":true}},"Web":{"desk.tail1234.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:1456"}}}}})";
const std::string FOREIGN = R"({"TCP":{"443":{"HTTPS":true}},"Web":{"desk.tail1234.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}})";

class TailscaleServeSetup : public testing::ListenerFixture {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        if (HasFatalFailure()) return;
        sign_in(7);
    }

    void sign_out() {
        auto database = workspace::open_database(m_root);
        ASSERT_TRUE(database) << database.error();
        ASSERT_TRUE(database->execute("UPDATE account_state SET signed_in = 0, account_id = NULL WHERE id = 'default'"));
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        ASSERT_TRUE(accounts::authority::synchronize_with_account_state(*database));
    }

    void running() {
        m_tailscale->set_output("status", test::tailscale_status_json("Running", std::string(DNS) + ".", {"10.213.0.1"}));
    }
};

TEST_F(TailscaleServeSetup, EveryOutcomeRow) {
    add_private_lan();
    start_front(8443, 1456);
    // Tailscale's HTTPS site is stood in for by the front on its IP.
    m_env.set("TALIX_CONTINUITY_TAILSCALE_HTTPS_URL", "https://10.213.0.1:8443");
    auto start = ensure_ondova_pairing_server();
    ASSERT_TRUE(start) << start.error();
    ASSERT_FALSE(start->phone_ready);

    struct Row {
        const char* name;
        std::function<void()> arrange;
        const char* outcome;
        bool changed;
        bool ready;
        std::string message;
        std::vector<std::string> diagnostics;
        std::vector<std::string> calls;
    };
    const std::string status = "status --json";
    const std::string serve = "serve status --json";
    const std::string setup = "serve --bg --yes 1456";
    const std::string empty_path = m_dir->path().string();
    const std::vector<Row> rows = {
        {"not installed", [&] { m_env.set("PATH", empty_path); }, "tailscale_unavailable", false, false,
         "Tailscale is not installed or its command is unavailable. Install or repair Tailscale, sign in, then try "
         "again.",
         {"tailscale_status=command-unavailable"}, {}},
        {"status fails", [&] { running(); m_tailscale->set_exit("status", 1); }, "tailscale_status_failed", false,
         false, "Tailscale status could not be read. Open Tailscale, confirm the service is running, then try again.",
         {"tailscale_status=exit-1"}, {status}},
        {"status not JSON", [&] { m_tailscale->set_output("status", "Tailscale is stopped.\n"); },
         "tailscale_status_unreadable", false, false,
         "tailscale_status_unreadable: Tailscale returned invalid status JSON", {"tailscale_status=invalid-json"},
         {status}},
        {"running without MagicDNS",
         [&] { m_tailscale->set_output("status", test::tailscale_status_json("Running", "", {"10.213.0.1"})); },
         "tailscale_not_ready", false, false,
         "Tailscale is not fully connected or MagicDNS is unavailable. Sign in and wait for Tailscale to report "
         "Running before retrying.",
         {"tailscale_running=true; magic_dns=false"}, {status}},
        {"stopped", [&] { m_tailscale->set_output("status", test::tailscale_status_json("Stopped", DNS, {})); },
         "tailscale_not_ready", false, false,
         "Tailscale is not fully connected or MagicDNS is unavailable. Sign in and wait for Tailscale to report "
         "Running before retrying.",
         {"tailscale_running=false; magic_dns=true"}, {status}},
        {"serve status hangs", [&] { running(); m_tailscale->set_mode("serve-status", "hang"); },
         "tailscale_serve_unavailable", false, false,
         "This Tailscale installation does not expose the Serve command. Update or repair Tailscale, then retry.",
         {"serve_status=command-unavailable; action=refused"}, {status, serve}},
        {"serve status fails", [&] { running(); m_tailscale->set_exit("serve-status", 2); },
         "tailscale_serve_status_failed", false, false,
         "Tailscale Serve configuration could not be inspected, so TALIX refused to change it.",
         {"serve_status=exit-2; action=refused"}, {status, serve}},
        {"serve status unreadable", [&] { running(); m_tailscale->set_output("serve-status", "[1,2]"); },
         "tailscale_serve_status_unreadable", false, false,
         "tailscale_serve_status_unreadable: Serve status must be a JSON object",
         {"serve_status=unreadable; action=refused"}, {status, serve}},
        {"serve status floods", [&] { running(); m_tailscale->set_mode("serve-status", "flood"); },
         "tailscale_serve_status_unreadable", false, false,
         "tailscale_serve_status_unreadable: Serve status output exceeded its size limit",
         {"serve_status=unreadable; action=refused"}, {status, serve}},
        {"another route", [&] { running(); m_tailscale->set_serve_state(FOREIGN); }, "conflicting_serve_config",
         false, false,
         "An existing Tailscale Serve configuration does not route to the TALIX pairing listener on "
         "127.0.0.1:1456. TALIX left it unchanged. Review that configuration manually before continuing.",
         {"serve_config=nonempty-conflict; action=refused"}, {status, serve}},
        {"setup cannot run", [&] { running(); m_tailscale->set_output("serve-status", "No serve config\n");
                                   m_tailscale->set_mode("serve-setup", "hang"); },
         "tailscale_serve_setup_failed", false, false,
         "Tailscale Serve could not be started. TALIX made no listener or firewall changes.",
         {"serve_config=empty; setup=command-unavailable"}, {status, serve, setup}},
        {"setup refused", [&] { running(); m_tailscale->set_output("serve-status", "{}");
                                m_tailscale->set_exit("serve-setup", 3); },
         "tailscale_serve_setup_failed", false, false,
         "Tailscale refused the Serve setup. Confirm that this account and device are permitted to use Serve, then "
         "retry.",
         {"serve_config=empty; setup=exit-3"}, {status, serve, setup}},
        {"setup routes elsewhere", [&] { running(); m_tailscale->set_setup_target("http://127.0.0.1:1456/api"); },
         "tailscale_serve_verification_failed", true, false,
         "Tailscale accepted the setup command, but the resulting route could not be verified as the TALIX loopback "
         "listener. Pairing remains blocked.",
         {"serve_config=post-setup-unverified"}, {status, serve, setup, serve}},
        {"configured but not reachable",
         [&] { running(); m_env.set("TALIX_CONTINUITY_TAILSCALE_HTTPS_URL", "https://10.213.0.1:8999"); },
         "verification_failed", true, false,
         "Tailscale Serve was configured, but TALIX could not verify a phone-reachable HTTPS discovery URL. Confirm "
         "MagicDNS and Tailscale certificate readiness.",
         {"listener=loopback", "serve_config=created-for-talix", "exposure=tailnet-https-only"},
         {status, serve, setup, serve, status}},
        {"existing route not reachable",
         [&] { running(); m_tailscale->set_serve_state(ROUTE);
               m_env.set("TALIX_CONTINUITY_TAILSCALE_HTTPS_URL", "https://10.213.0.1:8999"); },
         "verification_failed", false, false,
         "The existing Tailscale Serve route points to TALIX, but a verified HTTPS discovery URL was not detected. "
         "Confirm MagicDNS and HTTPS certificate availability.",
         {"serve_config=existing-talix-route; action=reused"}, {status, serve, status}},
        {"configured", [&] { running(); }, "configured", true, true,
         "Tailscale Serve now routes encrypted tailnet HTTPS to the TALIX loopback pairing listener. Secure phone "
         "pairing is ready.",
         {"listener=loopback", "serve_config=created-for-talix", "exposure=tailnet-https-only"},
         {status, serve, setup, serve, status}},
        {"existing route", [&] { running(); m_tailscale->set_serve_state(ROUTE); }, "already_ready", false, true,
         "The existing Tailscale Serve route already points to the TALIX pairing listener. Secure phone pairing is "
         "ready.",
         {"serve_config=existing-talix-route; action=reused"}, {status, serve, status}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_tailscale->reset();
        const std::size_t before = m_tailscale->calls().size();
        test::ScopedEnv row_env;
        row_env.set("PATH", test::env_value("PATH").value_or(""));
        row_env.set("TALIX_CONTINUITY_TAILSCALE_HTTPS_URL", "https://10.213.0.1:8443");
        row.arrange();
        const auto published = ondova_pairing_server_snapshot();
        ASSERT_TRUE(published) << published.error();

        auto result = configure_ondova_tailscale_serve();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, row.outcome);
        EXPECT_EQ(result->changed, row.changed);
        EXPECT_EQ(result->ready, row.ready);
        EXPECT_EQ(result->message, row.message);
        EXPECT_EQ(result->diagnostics, row.diagnostics);
        EXPECT_EQ(result->server.phone_ready, row.ready);
        const auto calls = m_tailscale->calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
                  row.calls);
        // Rows that refresh carry the new record; the others the one they started from.
        const auto after = ondova_pairing_server_snapshot();
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(static_cast<const OndovaPairingServerInfo&>(result->server), *after);
        if (row.calls.size() < 3 || row.calls.back() != status) EXPECT_EQ(*after, *published);
    }

    // The ready record serves the phone through Serve's site.
    const auto ready = ondova_pairing_server_snapshot();
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->server_url, "https://10.213.0.1:8443");
    EXPECT_EQ(ready->repair, std::nullopt);
    json::Ordered reply = *configure_ondova_tailscale_serve();
    EXPECT_EQ(reply.dump().substr(0, 60), R"({"outcome":"already_ready","changed":false,"ready":true,"mes)");
    EXPECT_EQ(reply["server"]["serverUrl"], "https://10.213.0.1:8443");
}

TEST_F(TailscaleServeSetup, NonLoopbackListenerIsRefusedWithoutRunningTailscale) {
    m_env.set("TALIX_CONTINUITY_BIND_HOST", "0.0.0.0");
    running();
    auto start = ensure_ondova_pairing_server();
    ASSERT_TRUE(start) << start.error();
    const std::size_t before = m_tailscale->calls().size();
    auto result = configure_ondova_tailscale_serve();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->outcome, "unsafe_listener_binding");
    EXPECT_FALSE(result->changed);
    EXPECT_EQ(result->message,
              "TALIX refused to enable Tailscale Serve because the pairing listener is bound to 0.0.0.0. Remove "
              "TALIX_CONTINUITY_BIND_HOST and restart TALIX OS to restore the secure loopback default.");
    EXPECT_EQ(result->diagnostics, std::vector<std::string>{"listener=non-loopback; action=refused"});
    EXPECT_EQ(static_cast<const OndovaPairingServerInfo&>(result->server), *start);
    EXPECT_EQ(m_tailscale->calls().size(), before);
}

// Signing out while Tailscale is configuring Serve ends the call with the
// authority's sentence; the route Tailscale created stays in place.
TEST_F(TailscaleServeSetup, SignOutDuringTheSetupEndsItAndKeepsTheRoute) {
    running();
    m_tailscale->set_mode("serve-setup", "wait");
    auto start = ensure_ondova_pairing_server();
    ASSERT_TRUE(start) << start.error();
    std::optional<Result<OndovaTransportSetupResult>> result;
    std::thread setup([&] { result = configure_ondova_tailscale_serve(); });
    bool waiting = false;
    for (int i = 0; i < 4000 && !waiting; ++i) {
        const auto calls = m_tailscale->calls();
        waiting = std::find(calls.begin(), calls.end(), "serve --bg --yes 1456") != calls.end();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (waiting) sign_out();
    m_tailscale->release("serve-setup");
    setup.join();
    ASSERT_TRUE(waiting) << "the setup command never ran";
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    EXPECT_TRUE(m_tailscale->serve_state_written());
    const auto after = ondova_pairing_server_snapshot();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, *start);
}

TEST_F(TailscaleServeSetup, NeedsASignedInAccount) {
    sign_out();
    running();
    auto result = configure_ondova_tailscale_serve();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    EXPECT_TRUE(m_tailscale->calls().empty());
}

}  // namespace
}  // namespace talix::ondova::listener
