// Route repair of saved dashboards through the real dispatcher, inside a
// network of the test's own: a loopback sshd (whose sessions have no
// Tailscale) in front of a loopback page, so a repair falls back to a real
// session tunnel; the refusals that save nothing.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machines/commands/dashboard_routes.h"
#include "machines/commands/dashboard_windows.h"
#include "machines/commands/machine_commands.h"
#include "common/ids.h"
#include "machines/ssh.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/signed_in_commands.h"
#include "support/ssh_server.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/dashboards.h"
#include "workspace/machines.h"

namespace talix::machines::commands {
namespace dashboard_resolve_test {

namespace fs = std::filesystem;
using talix::test::CommandAnswer;

std::size_t ssh_child_count() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line, comm;
        int ppid = -1;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) comm = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("PPid:")) ppid = std::stoi(line.substr(5));
        }
        if (ppid == ::getpid() && comm == "ssh") ++count;
    }
    return count;
}

class DashboardResolve : public talix::test::SignedInCommandSuite {
protected:
    static void SetUpTestSuite() {
        KeyringSuite::SetUpTestSuite();
        auto network = test::PrivateNetwork::enter();
        if (!network) {
            s_error = network.error();
            return;
        }
        s_network = std::move(*network);
        auto server = test::SshServer::start();
        if (!server) {
            s_error = server.error();
            return;
        }
        s_server = std::move(*server);
        auto page = test::HttpServer::start_http(test::respond_with([](const test::HttpRequest& request) {
            return test::HttpResponse{.status = 200, .headers = {}, .body = "dashboard " + request.target};
        }));
        if (page) s_page = std::move(*page);
        else s_error = page.error();
    }
    static void TearDownTestSuite() {
        stop_dashboard_tunnels();
        s_page.reset();
        s_server.reset();
        s_network.reset();
        KeyringSuite::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_TRUE(s_page) << s_error;
        workspace::commands::register_production_state_services();
        open_workspace("talix-dashboard-resolve");
        if (HasFatalFailure()) return;
        m_env.set("PATH", s_server->path_with_wrapper());
        start_dispatcher({command_table(), workspace::commands::command_table()});
        add_machine("m-ssh", std::string(test::SshServer::HOST_ALIAS));
        add_machine("m-none", std::nullopt);
        add_machine("m-option", std::string("-oProxyCommand=x"));
    }
    void TearDown() override {
        stop_dashboard_tunnels();
        SignedInCommandSuite::TearDown();
    }

    void add_machine(const std::string& id, const std::optional<std::string>& ssh_host) {
        auto database = db();
        workspace::Machine machine{.id = id, .name = "Machine " + id, .role = "r", .os = "Debian", .kind = "ssh",
                                   .ssh_host = ssh_host, .status = "online", .updated_at = "2026-01-01T00:00:00Z"};
        ASSERT_TRUE(workspace::upsert_machine(database, machine));
    }

    void add_dashboard(const std::string& id, const std::optional<std::string>& host, const std::string& mode,
                       const std::string& url, const std::string& source = "discovery") {
        auto database = db();
        ASSERT_TRUE(workspace::upsert_dashboard(
            database, workspace::DashboardProfile{.id = id, .name = "Dizido Config", .runtime = "Dizido",
                                                  .host_id = host, .url = url, .route_mode = mode, .source = source,
                                                  .status = "saved", .updated_at = "2026-01-01T00:00:00Z"}));
    }

    json::Value dashboard_in(const CommandAnswer& answer, const std::string& id) {
        for (const auto& d : answer.value["dashboards"])
            if (d["id"] == id) return d;
        ADD_FAILURE() << "no dashboard " << id;
        return {};
    }

    std::string page_url(std::string_view path) const {
        // Not reachable from here: only the machine's loopback serves it.
        return "http://10.0.5.5:" + std::to_string(s_page->port()) + std::string(path);
    }

    static inline std::unique_ptr<test::PrivateNetwork> s_network;
    static inline std::unique_ptr<test::SshServer> s_server;
    static inline std::unique_ptr<test::HttpServer> s_page;
    static inline std::string s_error;
};

TEST_F(DashboardResolve, RefusalsSaveNothing) {
    add_dashboard("d-tailscale", std::string("m-ssh"), "tailscale", "https://box.ts.net/");
    add_dashboard("d-direct", std::string("m-ssh"), "direct", "http://box:1/");
    add_dashboard("d-blank-host", std::string("   "), "needs-tunnel", "http://box:1/");
    add_dashboard("d-spaced-host", std::string(" m-ssh"), "needs-tunnel", "http://box:1/");
    add_dashboard("d-no-ssh", std::string("m-none"), "needs-tunnel", "http://box:1/");
    add_dashboard("d-option", std::string("m-option"), "session-tunnel", "http://box:1/");
    add_dashboard("d-ftp", std::string("m-ssh"), "needs-tunnel", "ftp://box:21/");
    struct Case {
        std::string id;
        bool force;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"d-missing", false, "Unknown dashboard id: d-missing"},
        {"d-tailscale", true, "This dashboard does not currently require route repair."},
        {"d-direct", false, "This dashboard does not currently require route repair."},
        {"d-blank-host", false, "Dashboard must be linked to a machine before TALIX can resolve its route."},
        {"d-spaced-host", false, "Unknown dashboard host id:  m-ssh"},
        {"d-no-ssh", true, "Machine must have an SSH target before TALIX can open a tunnel."},
        {"d-ftp", true, "Only HTTP and HTTPS dashboards can be routed through TALIX tunnels."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const CommandAnswer answer =
            call("resolve_dashboard_route", {{"dashboardId", c.id}, {"forceSessionTunnel", c.force}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.error);
    }
    const CommandAnswer option = call("resolve_dashboard_route", {{"dashboardId", "d-option"}});
    ASSERT_FALSE(option.ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action = 'Resolve Dashboard Route'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dashboards WHERE status <> 'saved'"), 0);
    EXPECT_EQ(ssh_child_count(), 0U);
}

TEST_F(DashboardResolve, WithoutTailscaleTheRepairKeepsASessionTunnel) {
    add_dashboard("d-1", std::string("m-ssh"), "needs-tunnel", page_url("/config?tab=1#top"), "manual");
    const std::size_t before = s_page->request_count();
    const CommandAnswer answer = call("resolve_dashboard_route", {{"dashboardId", "d-1"}});
    ASSERT_TRUE(answer.ok) << answer.error();
    const json::Value d = dashboard_in(answer, "d-1");
    EXPECT_EQ(d["routeMode"], "session-tunnel");
    EXPECT_EQ(d["status"], "session tunnel active");
    const std::string local = d["url"];
    ASSERT_TRUE(local.starts_with("http://127.0.0.1:")) << local;
    EXPECT_TRUE(local.ends_with("/config?tab=1")) << local;
    EXPECT_EQ(d["source"], "manual\nroute_original_url=" + page_url("/config?tab=1#top") + "\nroute_local_url=" +
                               local + "\nroute_remote_target=127.0.0.1:" + std::to_string(s_page->port()));
    EXPECT_GT(s_page->request_count(), before);
    EXPECT_EQ(s_page->requests().back().target, "/config?tab=1");
    EXPECT_EQ(text("SELECT result FROM receipts WHERE action = 'Resolve Dashboard Route'"), "session tunnel active");
    EXPECT_EQ(ssh_child_count(), 1U);

    // Again, forced and with the grant asked too: routed from the recorded
    // original, the new tunnel replacing the old one.
    const CommandAnswer again = call("resolve_dashboard_route", {{"dashboardId", "d-1"},
                                                                 {"forceSessionTunnel", true},
                                                                 {"grantTailscaleOperator", true}});
    ASSERT_TRUE(again.ok) << again.error();
    const json::Value d2 = dashboard_in(again, "d-1");
    EXPECT_NE(d2["url"], local);
    EXPECT_TRUE(d2["url"].get<std::string>().ends_with("/config?tab=1"));
    EXPECT_EQ(route_original_url(d2["source"].get<std::string>()), page_url("/config?tab=1#top"));
    EXPECT_EQ(ssh_child_count(), 1U);
    const std::optional<std::string> proof =
        text("SELECT proof FROM receipts WHERE action = 'Resolve Dashboard Route' ORDER BY rowid DESC LIMIT 1");
    ASSERT_TRUE(proof);
    EXPECT_TRUE(proof->starts_with("ssh_target=talix-test-host\nmode=managed ssh local-forward\n")) << *proof;

    stop_dashboard_tunnels();
    EXPECT_EQ(ssh_child_count(), 0U);
}

// The address a dashboard window or surface shows: the saved one, the asked
// one or the recorded original when one answers, else a new session tunnel
// saved with its receipt; the refusals open nothing and save nothing.
TEST_F(DashboardResolve, WindowTargetPrefersAnAnsweringAddressAndElseOpensATunnel) {
    const ScopedRouteProbeTiming fast({.tunnel_start = std::chrono::milliseconds(700), .attempts = 2,
                                       .request_timeout = std::chrono::milliseconds(1000),
                                       .pause = std::chrono::milliseconds(20)});
    const std::string live = s_page->url("/live");
    const std::string dead = page_url("/dead");
    add_dashboard("d-live", std::string("m-ssh"), "direct", live);
    add_dashboard("d-dead-asked", std::string("m-ssh"), "direct", dead);
    add_dashboard("d-original", std::string("m-ssh"), "session-tunnel", dead,
                  "manual\nroute_original_url=" + live + "\nroute_local_url=" + dead);
    add_dashboard("d-no-host", std::nullopt, "direct", dead);
    add_dashboard("d-unknown-host", std::string("m-gone"), "direct", dead);
    add_dashboard("d-no-ssh", std::string("m-none"), "direct", dead);
    add_dashboard("d-option", std::string("m-option"), "direct", dead);
    struct Case {
        std::string name;
        std::optional<std::string> id;
        std::string url;
        std::string expected;  // the address, or the error when `fails`
        bool fails = false;
    };
    const std::vector<Case> cases = {
        {"no id", std::nullopt, "http://anything/", "http://anything/"},
        {"spaces only", std::string("   "), "ftp://x", "ftp://x"},
        {"unknown, trimmed", std::string(" d-missing "), live, "Unknown dashboard id: d-missing", true},
        {"saved answers", std::string("d-live"), "http://elsewhere.invalid/", live},
        {"asked answers", std::string(" d-dead-asked"), live, live},
        {"original answers", std::string("d-original"), dead, live},
        {"no host", std::string("d-no-host"), dead,
         "Dashboard is unreachable and is not linked to a paired machine for route repair.", true},
        {"unknown host", std::string("d-unknown-host"), dead,
         "Dashboard is unreachable and is not linked to a paired machine for route repair.", true},
        {"no ssh target", std::string("d-no-ssh"), dead,
         "Dashboard is unreachable and its machine does not have an SSH target.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<DashboardTarget> target = dashboard_window_target_url(c.url, c.id);
        if (c.fails) {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error(), c.expected);
            continue;
        }
        ASSERT_TRUE(target) << target.error();
        EXPECT_EQ(target->url, c.expected);
        EXPECT_FALSE(target->route);
        EXPECT_EQ(target->route_mode.has_value(), c.id && c.id->find_first_not_of(' ') != std::string::npos);
    }
    const Result<DashboardTarget> option = dashboard_window_target_url(dead, std::string("d-option"));
    ASSERT_FALSE(option);
    EXPECT_EQ(option.error(), validate_ssh_target("-oProxyCommand=x").error());
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action = 'Open Dashboard Window'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dashboards WHERE status <> 'saved'"), 0);
    EXPECT_EQ(ssh_child_count(), 0U);

    // Nothing answers: a session tunnel to the machine, saved on the record.
    // The tunnel's page answers only once ssh has signed in, which a loaded
    // machine can take seconds over: the product's own probe timing, not the
    // short one above, which only the addresses that answer at once or never
    // can keep to.
    const ScopedRouteProbeTiming product_timing(RouteProbeTiming{});
    add_dashboard("d-tunnel", std::string("m-ssh"), "needs-tunnel", page_url("/ui/?x=1#top"), "discovery");
    const std::size_t before = s_page->request_count();
    const Result<DashboardTarget> repaired = dashboard_window_target_url(page_url("/ui/?x=1#top"), "d-tunnel");
    ASSERT_TRUE(repaired) << repaired.error();
    ASSERT_TRUE(repaired->route);
    EXPECT_EQ(repaired->route_mode, "session-tunnel");
    EXPECT_TRUE(repaired->url.starts_with("http://127.0.0.1:")) << repaired->url;
    EXPECT_TRUE(repaired->url.ends_with("/ui/?x=1")) << repaired->url;
    EXPECT_GT(s_page->request_count(), before);
    EXPECT_EQ(ssh_child_count(), 1U);
    EXPECT_EQ(text("SELECT route_mode || '|' || status || '|' || url FROM dashboards WHERE id = 'd-tunnel'"),
              "session-tunnel|session tunnel active|" + repaired->url);
    EXPECT_EQ(text("SELECT result || '|' || target FROM receipts WHERE action = 'Open Dashboard Window'"),
              "session tunnel active|Dizido Config");
    // Its saved address now answers through the tunnel: no second tunnel.
    const Result<DashboardTarget> again = dashboard_window_target_url(page_url("/ui/?x=1#top"), "d-tunnel");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->url, repaired->url);
    EXPECT_FALSE(again->route);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts WHERE action = 'Open Dashboard Window'"), 1);
    stop_dashboard_tunnels();
    EXPECT_EQ(ssh_child_count(), 0U);
}

TEST(DashboardSurfaceLabels, LabelsAndTheAddressRegister) {
    struct Case {
        std::string name;
        std::optional<std::string> id;
        std::string url;
        std::string title;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"id trimmed", std::string(" dash-1 "), "http://a/", "A", "dash-1"},
        {"same id, other address", std::string("dash-1"), "http://b/", "B", "dash-1"},
        {"blank id: the address as written", std::string("  "), "http://a/", "A", "http://a/"},
        {"no id, no address: the title", std::nullopt, "  ", "Status", "Status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = dashboard_embed_label(c.id, c.url, c.title);
        EXPECT_EQ(label, "dashboard-embed-" + sha256_hex(c.key).substr(0, 12));
        EXPECT_EQ(label.size(), 28U);
    }
    EXPECT_NE(dashboard_embed_label(std::nullopt, "http://a/", ""), dashboard_embed_label(std::nullopt, "http://a", ""));
    // Windows: the id untrimmed, else title and address, case kept.
    EXPECT_EQ(dashboard_window_label(std::string(" d "), "T", "http://a/"),
              "dashboard-" + sha256_hex("dashboard: d ").substr(0, 12));
    EXPECT_NE(dashboard_window_label(std::nullopt, "Status", "http://a/"),
              dashboard_window_label(std::nullopt, "status", "http://a/"));
    EXPECT_EQ(dashboard_window_label(std::string(" "), "Status", "http://a/"),
              "dashboard-" + sha256_hex("Status:http://a/").substr(0, 12));

    const std::string label = dashboard_embed_label(std::nullopt, "http://register/", "");
    EXPECT_FALSE(dashboard_embed_url_matches(label, "http://register/"));
    set_dashboard_embed_url(label, "http://register/");
    EXPECT_TRUE(dashboard_embed_url_matches(label, "http://register/"));
    EXPECT_FALSE(dashboard_embed_url_matches(label, "http://register//"));
    set_dashboard_embed_url(label, "http://register/2");
    EXPECT_FALSE(dashboard_embed_url_matches(label, "http://register/"));
    const std::vector<std::string> labels = dashboard_embed_labels();
    EXPECT_TRUE(std::ranges::is_sorted(labels));
    EXPECT_EQ(std::ranges::count(labels, label), 1);
}

}  // namespace dashboard_resolve_test
}  // namespace talix::machines::commands
