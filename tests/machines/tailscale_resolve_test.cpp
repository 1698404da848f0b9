// Tailscale routes of a dashboard against the scripted `tailscale` on the
// sessions' PATH of a loopback sshd, inside a network of the test's own so
// the dashboard's own address never answers from here: each state of the
// remote side becomes its route, and the grant never runs without a password.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machines/commands/tailscale_routes.h"
#include "machines/commands/dashboard_routes.h"
#include "net/extra_trust.h"
#include "support/http_server.h"
#include "support/keyring_suite.h"
#include "support/private_network.h"
#include "support/ssh_server.h"
#include "support/tailscale_standin.h"
#include "support/temp_dir.h"
#include "keyring/credential_store.h"
#include "workspace/app_state.h"
#include "workspace/machines.h"

namespace talix::machines::commands {
namespace tailscale_resolve_test {

namespace fs = std::filesystem;

constexpr std::string_view GRANT_PASSWORD = "pw-Tide-4410";

// A sudo stand-in first on the sessions' PATH: with -S it reads one line,
// which must be the password in ~/sudo-password, then runs the command.
const char* GRANT_SUDO = R"SH(#!/bin/sh
echo "$*" >> "$HOME/sudo-calls"
[ "$1" = -S ] || { echo "sudo: a password is required" >&2; exit 1; }
shift
[ "$1" = -p ] && shift 2
IFS= read -r line
[ "$line" = "$(cat "$HOME/sudo-password")" ] || { echo "Sorry, try again." >&2; exit 1; }
exec "$@"
)SH";

class TailscaleResolve : public talix::test::KeyringSuite {
protected:
    static void SetUpTestSuite() {
        KeyringSuite::SetUpTestSuite();
        auto network = test::PrivateNetwork::enter();
        if (!network) {
            s_error = network.error();
            return;
        }
        s_network = std::move(*network);
        auto standin = test::TailscaleStandin::install();
        auto home = test::TempDir::create("talix-tailscale-route-home");
        if (!standin || !home) {
            s_error = standin ? home.error() : standin.error();
            return;
        }
        s_standin = std::move(*standin);
        s_home.emplace(std::move(*home));
        fs::create_directories(s_home->path() / "bin");
        std::ofstream(s_home->path() / "bin" / "sudo") << GRANT_SUDO;
        fs::permissions(s_home->path() / "bin" / "sudo", fs::perms::owner_all);
        std::ofstream(s_home->path() / "sudo-password") << GRANT_PASSWORD << "\n";
        const std::string profile = "PATH=\"$HOME/bin:" + s_standin->bin_folder().string() +
                                    ":$PATH\"\nexport PATH\nTALIX_TAILSCALE_STANDIN_DIR=\"" +
                                    s_standin->folder().string() + "\"\nexport TALIX_TAILSCALE_STANDIN_DIR\n";
        std::ofstream(s_home->path() / ".profile") << profile;
        std::ofstream(s_home->path() / ".bashrc") << profile;
        auto server = test::SshServer::start_with_home(s_home->path());
        if (server) s_server = std::move(*server);
        else s_error = server.error();
    }
    static void TearDownTestSuite() {
        s_server.reset();
        s_home.reset();
        s_standin.reset();
        s_network.reset();
        KeyringSuite::TearDownTestSuite();
    }
    void SetUp() override {
        ASSERT_TRUE(s_server) << s_error;
        s_standin->reset();
        m_env.set("PATH", s_server->path_with_wrapper());
    }

    test::ScopedEnv m_env;
    static inline std::unique_ptr<test::PrivateNetwork> s_network;
    static inline std::unique_ptr<test::TailscaleStandin> s_standin;
    static inline std::optional<test::TempDir> s_home;
    static inline std::unique_ptr<test::SshServer> s_server;
    static inline std::string s_error;
};

TEST_F(TailscaleResolve, EachRemoteStateBecomesItsRoute) {
    const ScopedRouteProbeTiming fast({.tunnel_start = std::chrono::milliseconds(700), .attempts = 2,
                                       .request_timeout = std::chrono::milliseconds(1000),
                                       .pause = std::chrono::milliseconds(20)});
    const std::string link = "https://login.tailscale.com/f/serve?node=n1";
    const std::string named = R"({"Self":{"DNSName":"localhost."}})";
    struct Case {
        std::string name;
        std::string url;
        std::string status_out;
        int status_exit;
        std::string publish_out;
        int publish_exit;
        std::string route_status;  // empty: the error below
        std::string error_or_last_proof_line;
        std::string source_line;
    };
    const std::vector<Case> cases = {
        {"silent exit 1", "http://10.0.5.5:9119/", "", 1, "", 0, "", "Remote Tailscale is not installed.", ""},
        {"daemon down", "http://10.0.5.5:9119/", "failed to connect to local tailscaled", 1, "", 0,
         "tailscale unavailable", "failed to connect to local tailscaled", ""},
        {"greeting before the JSON", "http://10.0.5.5:9119/", "Welcome to box\n" + named, 0, "", 0,
         "tailscale status unreadable", "", ""},
        {"DNSName of dots", "http://10.0.5.5:9119/", R"({"Self":{"DNSName":"..."}})", 0, "", 0,
         "tailscale magicdns required", "Remote Tailscale is running but no MagicDNS name was reported.", ""},
        {"access denied on success", "http://10.0.5.5:9119/", named, 0, "Access denied: serve config denied", 0,
         "tailscale operator required", "Access denied: serve config denied",
         "tailscale_operator_command=sudo tailscale set --operator=$USER"},
        {"quoted link", "http://10.0.5.5:9119/", named, 0, "Serve is not enabled on your tailnet. Visit \"" + link + "\"",
         1, "tailscale serve disabled", "Serve is not enabled on your tailnet. Visit \"" + link + "\"",
         "tailscale_enable_url=" + link},
        {"https on 8443, nothing answers the Serve URL", "https://10.0.5.5:8443/app?x=1#part", named, 0, "", 0,
         "tailscale serve unreachable",
         "Tailscale Serve was configured but https://localhost/app?x=1 is not reachable yet.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_standin->reset();
        s_standin->set_output("status", c.status_out);
        s_standin->set_exit("status", c.status_exit);
        s_standin->set_output("serve-setup", c.publish_out);
        s_standin->set_exit("serve-setup", c.publish_exit);
        const Result<DashboardRoute> route = resolve_dashboard_route_with_tailscale(test::SshServer::HOST_ALIAS, c.url);
        if (c.route_status.empty()) {
            ASSERT_FALSE(route);
            EXPECT_EQ(route.error(), c.error_or_last_proof_line);
            continue;
        }
        ASSERT_TRUE(route) << route.error();
        EXPECT_EQ(route->route_status, c.route_status);
        EXPECT_EQ(route->routed_url, c.url);
        EXPECT_EQ(route->source_line, c.source_line);
        if (!c.error_or_last_proof_line.empty()) {
            EXPECT_NE(route->proof_lines.find("\n" + c.error_or_last_proof_line), std::string::npos)
                << route->proof_lines;
        } else {
            EXPECT_NE(route->proof_lines.find("\ninvalid JSON: "), std::string::npos) << route->proof_lines;
        }
    }
    // The https page is published through its loopback https port.
    bool published_8443 = false;
    for (const std::string& call : s_standin->calls()) {
        published_8443 |= call == "serve --bg --yes https+insecure://localhost:8443";
    }
    EXPECT_TRUE(published_8443);
}

// Serve answers: the page's https port published, the Serve URL at the
// machine's MagicDNS name on 443 answering through certificates the probe
// verifies (the test's CA trusted beside the system roots).
TEST_F(TailscaleResolve, AnsweringServeUrlBecomesTheRoute) {
    const ScopedRouteProbeTiming fast({.tunnel_start = std::chrono::milliseconds(700), .attempts = 2,
                                       .request_timeout = std::chrono::milliseconds(2000),
                                       .pause = std::chrono::milliseconds(20)});
    auto serve = test::HttpServer::start_https(test::respond_with([](const test::HttpRequest& request) {
                                                   return test::HttpResponse{.status = 200, .headers = {},
                                                                             .body = "served " + request.target};
                                               }),
                                               443);
    ASSERT_TRUE(serve) << serve.error();
    auto trust = net::ExtraTrust::load((*serve)->ca_file());
    ASSERT_TRUE(trust) << trust.error();
    s_standin->set_output("status", R"({"Self":{"DNSName":"localhost."}})");
    s_standin->set_output("serve-setup", "Available within your tailnet:\n\nhttps://localhost/\n");
    const std::string url = "https://10.0.5.5:8443/app?x=1#part";
    {
        // Without the CA the Serve URL does not verify, so it is not taken.
        const Result<DashboardRoute> unverified = resolve_dashboard_route_with_tailscale(test::SshServer::HOST_ALIAS, url);
        ASSERT_TRUE(unverified) << unverified.error();
        EXPECT_EQ(unverified->route_status, "tailscale serve unreachable");
    }
    const std::size_t before = (*serve)->request_count();
    const ScopedRouteProbeTrust trusted(std::move(*trust));
    const Result<DashboardRoute> route = resolve_dashboard_route_with_tailscale(test::SshServer::HOST_ALIAS, url);
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->route_mode, "tailscale");
    EXPECT_EQ(route->route_status, "tailscale serve active");
    EXPECT_EQ(route->routed_url, "https://localhost/app?x=1");
    EXPECT_EQ(route->remote_target, "http://127.0.0.1:8443");
    EXPECT_EQ(route->source_line, "");
    EXPECT_TRUE(route->proof_lines.find("mode=tailscale serve\nsudo=false\npassword_used=false\n") !=
                std::string::npos)
        << route->proof_lines;
    EXPECT_NE(route->proof_lines.find("\ndns_name=localhost"), std::string::npos) << route->proof_lines;
    ASSERT_GT((*serve)->request_count(), before);
    EXPECT_EQ((*serve)->requests().back().target, "/app?x=1");
    bool published = false;
    for (const std::string& call : s_standin->calls()) {
        published |= call == "serve --bg --yes https+insecure://localhost:8443";
    }
    EXPECT_TRUE(published);
}

TEST_F(TailscaleResolve, GrantWithoutAStoredPasswordRunsNothing) {
    const workspace::Machine machine{.id = "m-1", .name = "Box", .role = "r", .os = "Debian", .kind = "ssh",
                                     .ssh_host = std::string(test::SshServer::HOST_ALIAS),
                                     .status = "online", .updated_at = "2026-01-01T00:00:00Z"};
    const std::size_t calls_before = s_standin->calls().size();
    const Result<DashboardRoute> route =
        grant_tailscale_operator_and_resolve(machine, test::SshServer::HOST_ALIAS, "http://10.0.5.5:9119/");
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->route_status, "admin credential unavailable");
    EXPECT_EQ(route->route_mode, "tailscale-operator-required");
    EXPECT_EQ(s_standin->calls().size(), calls_before);
    EXPECT_EQ(route->proof_lines.find("password_used=true"), std::string::npos);
}

TEST_F(TailscaleResolve, GrantFeedsTheStoredPasswordToSudoAndResolvesAgain) {
    const std::string locator = "machine:m-grant:sudo";
    {
        auto ready = keyring::initialize();
        ASSERT_TRUE(ready);
        auto entry = keyring::linux::Entry::create(workspace::MACHINE_SUDO_SERVICE, locator);
        ASSERT_TRUE(entry);
        ASSERT_TRUE(entry->set_password(std::string(GRANT_PASSWORD)));
    }
    const workspace::Machine machine{.id = "m-grant", .name = "Box", .role = "r", .os = "Debian", .kind = "ssh",
                                     .ssh_host = std::string(test::SshServer::HOST_ALIAS),
                                     .sudo_credential_id = locator, .sudo_access = true,
                                     .status = "online", .updated_at = "2026-01-01T00:00:00Z"};
    const ScopedRouteProbeTiming fast({.tunnel_start = std::chrono::milliseconds(700), .attempts = 2,
                                       .request_timeout = std::chrono::milliseconds(1000),
                                       .pause = std::chrono::milliseconds(20)});
    s_standin->set_output("status", R"({"Self":{"DNSName":"localhost."}})");
    s_standin->set_output("serve-setup", "Serve is not enabled on your tailnet.");
    s_standin->set_exit("serve-setup", 1);
    const Result<DashboardRoute> route =
        grant_tailscale_operator_and_resolve(machine, test::SshServer::HOST_ALIAS, "http://10.0.5.5:9119/");
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->route_status, "tailscale serve disabled");
    EXPECT_TRUE(route->proof_lines.starts_with(
        "ssh_target=talix-test-host\nmode=tailscale operator setup\nsudo=true\npassword_used=true\n"
        "operator_command=sudo tailscale set --operator=$USER\nssh_target=talix-test-host\n"
        "mode=tailscale setup required\n"))
        << route->proof_lines;
    bool operator_set = false;
    for (const std::string& call : s_standin->calls()) operator_set |= call.starts_with("set --operator=");
    EXPECT_TRUE(operator_set);
    for (const std::string& text : {route->proof_lines, route->source_line, route->route_status, route->routed_url}) {
        EXPECT_EQ(text.find(GRANT_PASSWORD), std::string::npos);
    }

    // A password sudo refuses: the operator state, with sudo's own words.
    std::ofstream(s_home->path() / "sudo-password") << "another-password\n";
    const Result<DashboardRoute> refused =
        grant_tailscale_operator_and_resolve(machine, test::SshServer::HOST_ALIAS, "http://10.0.5.5:9119/");
    std::ofstream(s_home->path() / "sudo-password") << GRANT_PASSWORD << "\n";
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->route_status, "tailscale operator sudo failed");
    EXPECT_TRUE(refused->proof_lines.ends_with("\nSorry, try again.")) << refused->proof_lines;
    EXPECT_EQ(refused->proof_lines.find(GRANT_PASSWORD), std::string::npos);
}

}  // namespace tailscale_resolve_test
}  // namespace talix::machines::commands
