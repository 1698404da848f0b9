// A dashboard end to end in the real window: a page that its machine (a
// loopback sshd) serves only on its own loopback is saved, its route is
// repaired through an SSH tunnel from the Machines area, it is shown over the
// page, and the page's server sees the GET that came through the tunnel. Once
// the program has exited, no tunnel of it is left running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "e2e/x11_focus.h"
#include "support/build_tree.h"
#include "support/http_server.h"
#include "support/ssh_server.h"

namespace talix::e2e {
namespace dashboards_window_test {

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);

// Processes running ssh with a local forward to `remote_port` of the far
// side's loopback, wherever they were reparented.
std::size_t tunnels_to(std::uint16_t remote_port) {
    const std::string forward = ":127.0.0.1:" + std::to_string(remote_port);
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "cmdline");
        std::stringstream read;
        read << file.rdbuf();
        std::vector<std::string> words;
        std::string word;
        for (char c : read.str()) {
            if (c == '\0') {
                words.push_back(std::move(word));
                word.clear();
            } else {
                word += c;
            }
        }
        if (words.empty() || std::filesystem::path(words[0]).filename() != "ssh") continue;
        for (const std::string& w : words) count += w.ends_with(forward) && w.starts_with("127.0.0.1:") ? 1 : 0;
    }
    return count;
}

class DashboardsWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            // sshd and the dashboard listen on the loopback of the harness's
            // network, where the program runs.
            m_server = TRY(test::SshServer::start());
            m_page = TRY(test::HttpServer::start_http(test::respond_with([](const test::HttpRequest& request) {
                return test::HttpResponse{.status = 200,
                                          .headers = {{"Content-Type", "text/html"}},
                                          .body = "<!doctype html><p>dashboard " + request.target + "</p>"};
            })));
            return std::vector<std::pair<std::string, std::string>>{{"PATH", m_server->path_with_wrapper()}};
        };
    }

    void TearDown() override {
        SignedInWindowTest::TearDown();
        m_page.reset();
        m_server.reset();
    }

    std::size_t gets_of(const std::string& target) const {
        std::size_t count = 0;
        for (const auto& request : m_page->requests()) count += request.target == target ? 1 : 0;
        return count;
    }

    std::unique_ptr<test::SshServer> m_server;
    std::unique_ptr<test::HttpServer> m_page;
};

TEST_F(DashboardsWindowTest, ALoopbackDashboardIsRepairedThroughATunnelAndShownHere) {
    auto machine = invoke("save_machine", {{"input",
                                            {{"id", "machine-lab"},
                                             {"name", "Lab"},
                                             {"role", "build"},
                                             {"os", "Debian"},
                                             {"connectionMode", "ssh"},
                                             {"sshHost", std::string(test::SshServer::HOST_ALIAS)},
                                             {"tags", json::array()}}}});
    ASSERT_TRUE(machine) << failure(machine.error());
    // Only the machine's own loopback serves the page: from here its
    // address (another loopback address) refuses the connection.
    const std::string url = "http://127.0.0.2:" + std::to_string(m_page->port()) + "/ui/";
    auto saved = invoke("save_dashboard", {{"input",
                                            {{"name", "Dizido Config"},
                                             {"runtime", "Dizido"},
                                             {"hostId", "machine-lab"},
                                             {"url", url},
                                             {"routeMode", "needs-tunnel"},
                                             {"source", "discovery"}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    const std::string id = saved->at("dashboards").at(0).at("id");

    // The window read the workspace when it opened: open the page again.
    auto reloaded = driver().execute("window.talixBeforeReload = true; location.reload(); return null;",
                                     json::array());
    ASSERT_TRUE(reloaded) << failure(reloaded.error());
    auto fresh = wait_until("the page opened again", [&]() -> Result<bool> {
        auto answer = TRY(driver().execute(
            "return window.talixBeforeReload === undefined && document.querySelector('#nav-machines') !== null;",
            json::array()));
        return answer == true;
    });
    ASSERT_TRUE(fresh) << failure(fresh.error());
    ASSERT_TRUE(click("#nav-machines")) << failure("no Machines area");

    const std::string item = "li[data-dashboard-id='" + id + "']";
    auto listed = settle({item + " .dashboard-repair"});
    ASSERT_TRUE(listed) << failure(listed.error());
    auto options = texts(item + " .dashboard-repair label");
    ASSERT_TRUE(options) << failure(options.error());
    EXPECT_EQ(*options, (std::vector<std::string>{
                            "Through Tailscale Serve (reachable from every device of your tailnet)",
                            "Through an SSH tunnel from this computer"}));
    ASSERT_TRUE(click(item + " input[value='tunnel']")) << failure("no tunnel choice");
    ASSERT_TRUE(click(item + " .dashboard-repair-run")) << failure("no repair button");
    auto repaired = wait_until("the route is repaired", [&]() -> Result<bool> {
        return TRY(texts(item + " .dashboard-status")) == std::vector<std::string>{"session tunnel active"};
    });
    ASSERT_TRUE(repaired) << failure(repaired.error());
    auto route = one_text(item + " .dashboard-route");
    ASSERT_TRUE(route) << failure(route.error());
    EXPECT_EQ(*route, "session-tunnel");
    EXPECT_EQ(tunnels_to(m_page->port()), 1U);

    const std::size_t before = gets_of("/ui/");
    ASSERT_TRUE(click(item + " .dashboard-show-here")) << failure("no Show here");
    auto created = wait_until("the dashboard is shown here", [&]() -> Result<bool> {
        return TRY(texts(item + " .dashboard-shown")) == std::vector<std::string>{" created"};
    });
    ASSERT_TRUE(created) << failure(created.error());
    // The surface's own GET, through the tunnel (the probe of the saved
    // address comes first, also through it).
    auto through = wait_until("the page's server saw the surface's GET",
                              [&]() -> Result<bool> { return gets_of("/ui/") >= before + 2; });
    ASSERT_TRUE(through) << failure(through.error());

    // The window's close button ends the program through its exit (deleting
    // the driver's session would kill it outright); by then its tunnel is
    // stopped and reaped.
    auto x11 = FocusProbe::open(m_harness->display_name());
    ASSERT_TRUE(x11) << x11.error();
    auto asked = (*x11)->request_close("TALIX OS");
    ASSERT_TRUE(asked) << asked.error();
    ASSERT_TRUE(*asked) << "no window titled TALIX OS";
    auto exited = wait_until("the program's exit after its window closed",
                             [&]() -> Result<bool> { return m_harness->programs_under_driver(BINARY).empty(); });
    ASSERT_TRUE(exited) << failure(exited.error());
    EXPECT_EQ(tunnels_to(m_page->port()), 0U) << "a tunnel outlived the program";
    auto closed = m_harness->close_session(BINARY, WAIT);
    ASSERT_TRUE(closed) << closed.error();
}

}  // namespace dashboards_window_test
}  // namespace talix::e2e
