// Dashboard routes: where a session tunnel forwards, the routing lines of a
// dashboard's source, the reachability probe, and real `ssh -N -L` tunnels to
// a loopback sshd in front of a loopback page.
#include "machines/commands/dashboard_routes.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/command.h"
#include "support/build_tree.h"
#include "support/http_server.h"
#include "support/process_probe.h"
#include "support/private_network.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ssh_server.h"

namespace talix::machines::commands {
namespace dashboard_routes_test {

namespace fs = std::filesystem;

// The ssh children of this process, found in /proc.
std::vector<int> ssh_children() {
    std::vector<int> found;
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
        if (ppid == ::getpid() && comm == "ssh") found.push_back(std::stoi(name));
    }
    return found;
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

TEST(DashboardTunnelPlan, WhereTheTunnelForwards) {
    struct Case {
        std::string url;
        std::optional<std::uint16_t> port;
        std::string path_or_error;
        std::string scheme = "http";
    };
    const std::vector<Case> cases = {
        {"http://10.0.5.5:8123/ui/?x=1#top", 8123, "/ui/?x=1"},
        {"https://10.0.0.5", 443, "/", "https"},
        {"http://10.0.0.5", 80, "/"},
        {"HTTP://box:9119/config?", 9119, "/config?"},
        {"ftp://10.0.0.5:21/", std::nullopt, "Only HTTP and HTTPS dashboards can be routed through TALIX tunnels."},
        {"http://", std::nullopt, "Dashboard URL is invalid and cannot be tunneled: not an http or https URL"},
        {"no url at all", std::nullopt, "Dashboard URL is invalid and cannot be tunneled: not an http or https URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Result<TunnelPlan> plan = plan_dashboard_tunnel(c.url);
        if (!c.port) {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error(), c.path_or_error);
            continue;
        }
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->remote_port, *c.port);
        EXPECT_EQ(plan->path_and_query, c.path_or_error);
        EXPECT_EQ(plan->scheme, c.scheme);
    }
}

TEST(DashboardRouteSource, OriginalUrlAndAppendedLines) {
    EXPECT_EQ(append_route_source("", "http://a:1/", "http://127.0.0.1:5/", "127.0.0.1:1", " "),
              "route_original_url=http://a:1/\nroute_local_url=http://127.0.0.1:5/\nroute_remote_target=127.0.0.1:1");
    const std::string twice = append_route_source(
        append_route_source(" notes \n", "http://a:1/", "http://l:5/", "127.0.0.1:1", ""), "http://l:5/",
        "http://l:6/", "127.0.0.1:1", "tailscale_enable_url=https://login/x\n");
    EXPECT_EQ(twice,
              "notes\nroute_original_url=http://a:1/\nroute_local_url=http://l:5/\nroute_remote_target=127.0.0.1:1\n"
              "route_original_url=http://l:5/\nroute_local_url=http://l:6/\nroute_remote_target=127.0.0.1:1\n"
              "tailscale_enable_url=https://login/x");
    // The oldest line decides, so the original never changes once recorded.
    EXPECT_EQ(route_original_url(twice), "http://a:1/");

    struct Case {
        std::string source;
        std::optional<std::string> original;
    };
    for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                           {"manual", std::nullopt},
                                           {"x\r\n  route_original_url= http://a/ \r\n", "http://a/"},
                                           {"route_original_url=\nroute_original_url=http://b/", std::nullopt},
                                           {"Route_original_url=http://a/", std::nullopt}}) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(route_original_url(c.source), c.original);
    }
}

class DashboardTunnels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto server = test::SshServer::start();
        if (server) s_server = std::move(*server);
        else s_error = server.error();
        auto page = test::HttpServer::start_http(test::respond_with([](const test::HttpRequest& request) {
            return test::HttpResponse{.status = s_status.load(), .headers = {}, .body = "page " + request.target};
        }));
        if (page) s_page = std::move(*page);
        else s_error = page.error();
    }
    static void TearDownTestSuite() {
        stop_dashboard_tunnels();
        s_page.reset();
        s_server.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(s_server && s_page) << s_error;
        m_env.set("PATH", s_server->path_with_wrapper());
        // Where the tunnels' ssh records go.
        auto root = test::TempDir::create("talix-dashboard-tunnels");
        ASSERT_TRUE(root) << root.error();
        m_root.emplace(std::move(*root));
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root->path().string());
        s_status = 200;
    }
    void TearDown() override { stop_dashboard_tunnels(); }

    std::string page_url(std::string_view path) const {
        return "http://10.0.5.5:" + std::to_string(s_page->port()) + std::string(path);
    }

    test::ScopedEnv m_env;
    std::optional<test::TempDir> m_root;
    static inline std::unique_ptr<test::SshServer> s_server;
    static inline std::unique_ptr<test::HttpServer> s_page;
    static inline std::atomic<int> s_status{200};
    static inline std::string s_error;
};

workspace::DashboardProfile dashboard(const std::string& id) {
    return workspace::DashboardProfile{.id = id, .name = "D", .runtime = "Dizido", .host_id = std::nullopt,
                                       .url = "", .route_mode = "needs-tunnel", .source = "manual",
                                       .status = "saved", .updated_at = ""};
}

TEST_F(DashboardTunnels, ReachabilityCountsStatusesBelow500) {
    const ScopedRouteProbeTiming fast({.tunnel_start = std::chrono::milliseconds(700), .attempts = 2,
                                       .request_timeout = std::chrono::milliseconds(3000),
                                       .pause = std::chrono::milliseconds(20)});
    for (const auto& [status, reachable] : std::vector<std::pair<int, bool>>{{200, true}, {404, true}, {401, true},
                                                                           {500, false}, {502, false}}) {
        SCOPED_TRACE(status);
        s_status = status;
        const std::size_t before = s_page->request_count();
        EXPECT_EQ(url_reachable(s_page->url("/x")), reachable);
        EXPECT_EQ(s_page->request_count() - before, reachable ? 1U : 2U);
    }
    s_page->stop();
    EXPECT_FALSE(url_reachable("http://127.0.0.1:1/"));
    // Restart the page for the tunnels below.
    auto page = test::HttpServer::start_http(test::respond_with([](const test::HttpRequest& request) {
        return test::HttpResponse{.status = s_status.load(), .headers = {}, .body = "page " + request.target};
    }));
    ASSERT_TRUE(page) << page.error();
    s_page = std::move(*page);
}

TEST_F(DashboardTunnels, TunnelForwardsToTheRemoteLoopbackAndReplacesOnlyOnceTheNewOneAnswers) {
    const Result<DashboardRoute> first =
        build_dashboard_tunnel(dashboard("dash-1"), test::SshServer::HOST_ALIAS, page_url("/ui/?x=1#top"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->route_mode, "session-tunnel");
    EXPECT_EQ(first->route_status, "session tunnel active");
    const std::string remote = "127.0.0.1:" + std::to_string(s_page->port());
    EXPECT_EQ(first->remote_target, remote);
    EXPECT_TRUE(first->source_line.empty());
    ASSERT_TRUE(first->routed_url.starts_with("http://127.0.0.1:"));
    ASSERT_TRUE(first->routed_url.ends_with("/ui/?x=1"));
    const std::string local_port = first->routed_url.substr(17, first->routed_url.size() - 17 - 8);
    EXPECT_EQ(first->proof_lines, "ssh_target=talix-test-host\nmode=managed ssh local-forward\nsudo=false\n"
                                  "password_used=false\noriginal_url=" + page_url("/ui/?x=1#top") +
                                      "\nlocal_url=" + first->routed_url + "\nremote_target=" + remote +
                                      "\nlocal_port=" + local_port);
    EXPECT_EQ(s_page->requests().back().target, "/ui/?x=1");
    const std::optional<int> first_pid = dashboard_tunnel_pid("dash-1");
    ASSERT_TRUE(first_pid);

    // A second tunnel whose page answers 502 is stopped; the first stays.
    s_status = 502;
    {
        const ScopedRouteProbeTiming fast({.tunnel_start = std::chrono::milliseconds(700), .attempts = 2,
                                           .request_timeout = std::chrono::milliseconds(3000),
                                           .pause = std::chrono::milliseconds(50)});
        const Result<DashboardRoute> failed =
            build_dashboard_tunnel(dashboard("dash-1"), test::SshServer::HOST_ALIAS, page_url("/"));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "SSH tunnel opened, but the remote dashboard did not answer at " + remote + ".");
    }
    EXPECT_EQ(dashboard_tunnel_pid("dash-1"), first_pid);
    EXPECT_TRUE(alive(*first_pid));
    EXPECT_EQ(ssh_children(), std::vector<int>{*first_pid});

    // One that answers replaces it, on a new port; the older ssh is reaped.
    s_status = 200;
    const Result<DashboardRoute> second =
        build_dashboard_tunnel(dashboard("dash-1"), test::SshServer::HOST_ALIAS, page_url("/"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->routed_url, first->routed_url);
    const std::optional<int> second_pid = dashboard_tunnel_pid("dash-1");
    ASSERT_TRUE(second_pid);
    EXPECT_NE(*second_pid, *first_pid);
    EXPECT_EQ(ssh_children(), std::vector<int>{*second_pid});

    // Each running tunnel had its record; a stopped one keeps none.
    std::error_code error;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dashboard_tunnel_folder(m_root->path()), error), {}),
              1);
    stop_dashboard_tunnels();
    EXPECT_EQ(dashboard_tunnel_pid("dash-1"), std::nullopt);
    EXPECT_TRUE(ssh_children().empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dashboard_tunnel_folder(m_root->path()), error), {}),
              0);
}

TEST_F(DashboardTunnels, SshThatEndsAtOnceIsReported) {
    // In a network of its own nothing listens on port 22, so ssh ends
    // within the start wait.
    auto network = test::PrivateNetwork::enter();
    ASSERT_TRUE(network) << network.error();
    const Result<DashboardRoute> refused = build_dashboard_tunnel(dashboard("dash-2"), "nobody@127.0.0.1",
                                                                  "http://127.0.0.1:" + std::to_string(s_page->port()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("SSH tunnel exited before it was ready: exit code ")) << refused.error();
    EXPECT_EQ(dashboard_tunnel_pid("dash-2"), std::nullopt);
    EXPECT_TRUE(ssh_children().empty());
}

// Regression: ssh leads its own group, so a killed program left its
// dashboard's tunnel running for good. The next start stops it after the
// pid, start-time and boot-id proof and drops its record.
TEST_F(DashboardTunnels, ATunnelAKilledProgramLeftIsStoppedAtTheNextStart) {
    const std::filesystem::path pid_file = m_root->path() / "ssh.pid";
    process::Command helper(talix::test::in_build_tree(TALIX_MACHINES_TUNNEL_CRASH_HELPER));
    helper.args({std::string(test::SshServer::HOST_ALIAS), page_url("/ui/"), pid_file.string()});
    helper.set_stdin(process::Stdio::null()).set_stdout(process::Stdio::null()).set_stderr(process::Stdio::null());
    auto program = helper.spawn();
    ASSERT_TRUE(program) << program.error();
    pid_t ssh = 0;
    for (int look = 0; look < 6000 && ssh == 0; ++look) {
        std::ifstream(pid_file) >> ssh;
        if (ssh == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(ssh, 0) << "the stand-in never opened its tunnel";
    const auto records = dashboard_tunnel_folder(m_root->path());
    const auto record_count = [&] {
        std::size_t n = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(records, error))
            if (entry.path().filename().string().starts_with("tunnel-")) ++n;
        return n;
    };
    EXPECT_EQ(record_count(), 1u);

    // The crash: the program dies at once; ssh, leading its own group, lives on.
    ASSERT_TRUE(program->kill_group());
    EXPECT_FALSE(talix::test::process_gone(ssh));

    EXPECT_EQ(stop_leftover_dashboard_tunnels(m_root->path()), 1u);
    EXPECT_TRUE(talix::test::wait_until_gone(ssh, std::chrono::seconds(30)));
    EXPECT_EQ(record_count(), 0u);
    // Nothing is left to stop at the start after.
    EXPECT_EQ(stop_leftover_dashboard_tunnels(m_root->path()), 0u);
}

}  // namespace dashboard_routes_test
}  // namespace talix::machines::commands
