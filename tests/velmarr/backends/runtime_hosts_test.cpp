// The runtime-hosts survey against a real loopback sshd whose sessions get a
// private home folder: its login profile prints a banner and puts stand-in
// tools on the remote search path. A second host alias points at a port
// nobody listens on.
#include "velmarr/backends/runtime_hosts.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::velmarr {
namespace runtime_hosts_test {

namespace fs = std::filesystem;

const std::string HOST(test::SshServer::HOST_ALIAS);
const std::string DEAD_HOST = "talix-dead-host";

class RuntimeHosts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto dir = test::TempDir::create("velmarr-hosts");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        s_dir = new test::TempDir(std::move(*dir));
        const fs::path home = s_dir->path() / "home";
        fs::create_directories(home / "bin");
        std::ofstream(home / ".profile") << "echo 'Welcome to the build box'\nPATH=\"$HOME/bin:$PATH\"\nexport PATH\n";
        auto server = test::SshServer::start_with_home(home);
        ASSERT_TRUE(server.has_value()) << server.error();
        s_server = std::move(*server).release();

        // The fixture's configuration plus an alias on a port nobody
        // listens on, behind a wrapper of the test's own.
        auto dead_port = test::free_loopback_port();
        ASSERT_TRUE(dead_port.has_value()) << dead_port.error();
        auto config = files::read_file(s_server->ssh_config());
        ASSERT_TRUE(config.has_value()) << config.error();
        const fs::path own_config = s_dir->path() / "ssh_config";
        std::ofstream(own_config) << *config << "Host " << DEAD_HOST << "\n  HostName 127.0.0.1\n  Port "
                                  << *dead_port << "\n";
        fs::create_directories(s_dir->path() / "bin");
        const fs::path wrapper = s_dir->path() / "bin/ssh";
        std::ifstream fixture_wrapper(s_server->ssh_wrapper());
        std::string text = ::talix::test::stream_text(fixture_wrapper);
        const std::string old_config = s_server->ssh_config().string();
        text.replace(text.find(old_config), old_config.size(), own_config.string());
        std::ofstream(wrapper) << text;
        ::chmod(wrapper.c_str(), 0755);
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_dir;
    }
    void SetUp() override {
        ASSERT_NE(s_server, nullptr);
        m_env.set("PATH", (s_dir->path() / "bin").string() + ":" + s_server->path_with_wrapper());
    }

    static void tool(const std::string& name, const std::string& body) {
        const fs::path path = s_dir->path() / "home/bin" / name;
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> \"$HOME/calls\"\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    static int calls() {
        std::ifstream in(s_dir->path() / "home/calls");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    static test::SshServer* s_server;
    static test::TempDir* s_dir;
    test::ScopedEnv m_env;
};

test::SshServer* RuntimeHosts::s_server = nullptr;
test::TempDir* RuntimeHosts::s_dir = nullptr;

TEST_F(RuntimeHosts, SurveysStandInToolsPastALoginBanner) {
    tool("claude", "exit 0");
    tool("codex", "exit 1");
    tool("grok", "echo 'Available models: grok-4.6'");
    tool("dizido", "[ \"$1 $2\" = 'auth list' ] && echo '  #1 personal' && echo '#2 work (expired)'");
    fs::create_directories(s_dir->path() / "home/.dizido/profiles/work");

    const RuntimeHost host = remote_runtime_host({"m1", "Build box", " ssh " + HOST}, true);
    EXPECT_TRUE(host.reachable) << host.detail;
    EXPECT_EQ(host.ssh_host, HOST);
    EXPECT_EQ(host.detail, "Reached " + HOST + " over SSH.");
    ASSERT_EQ(host.connections.size(), 4u);
    EXPECT_EQ(host.connections[0].state, RuntimeConnectionState::Ready);
    EXPECT_EQ(host.connections[0].detail, "Claude Code is installed and signed in on " + HOST + ".");
    EXPECT_EQ(host.connections[1].state, RuntimeConnectionState::SignInRequired);
    EXPECT_EQ(host.connections[2].state, RuntimeConnectionState::Ready);
    EXPECT_EQ(host.connections[3].runtime, "dizido");
    EXPECT_EQ(host.connections[3].state, RuntimeConnectionState::Ready) << host.connections[3].detail;
    EXPECT_EQ(host.connections[3].detail, "Dizido is installed and signed in on " + HOST + " with 2 profiles.");
    EXPECT_EQ(host.connections[3].terminal_command, "ssh " + HOST + " -t dizido setup");

    const json::Ordered out = runtime_host_json(host);
    EXPECT_EQ(out["sshHost"], HOST);
    EXPECT_EQ(out["connections"].size(), 4u);
}

TEST_F(RuntimeHosts, CacheAnswersUnforcedSurveysForAMinute) {
    tool("claude", "exit 0");
    const int before = calls();
    (void)remote_runtime_host({"m1", "Box", HOST}, true);
    const int one = calls();
    EXPECT_GT(one, before);
    (void)remote_runtime_host({"m1", "Box", HOST}, false);
    EXPECT_EQ(calls(), one) << "answered from the cache";
    (void)remote_runtime_host({"m1", "Box", HOST}, true);
    EXPECT_GT(calls(), one) << "force probes again";
}

TEST_F(RuntimeHosts, FailuresBecomeTheHostsDetail) {
    struct Case {
        std::string name;
        std::string address;
        std::string detail_start;
        std::string ssh_host;
    };
    const std::vector<Case> cases = {
        {"port option", HOST + " -p 2222",
         "Use one SSH host or user@host value. Keep ports and options in your SSH configuration.", HOST + " -p 2222"},
        {"option", "-oProxyCommand=x", "The computer address cannot begin with an SSH option.", "-oProxyCommand=x"},
        {"blank", "  ", "Choose a computer before opening the project.", "  "},
        {"dead port", DEAD_HOST, "ssh: connect to host 127.0.0.1 port", DEAD_HOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RuntimeHost host = remote_runtime_host({"m", "M", c.address}, true);
        EXPECT_FALSE(host.reachable);
        EXPECT_TRUE(host.connections.empty());
        EXPECT_TRUE(host.detail.starts_with(c.detail_start)) << host.detail;
        EXPECT_LE(host.detail.size(), 280u * 4);
        EXPECT_EQ(host.ssh_host, c.ssh_host);
    }
}

TEST_F(RuntimeHosts, ThisComputerFirstThenEachMachine) {
    tool("claude", "exit 0");
    auto hosts = survey_runtime_hosts(
        {{"dead", "Dead", DEAD_HOST}, {"m1", "Box", HOST}},
        [] { return ProbeRows{{RuntimeDiscoveryKind::Codex, {"Codex is ready.", true, true}}}; }, true);
    ASSERT_TRUE(hosts.has_value()) << hosts.error();
    ASSERT_EQ(hosts->size(), 3u);
    const json::Ordered local = runtime_host_json(hosts->front());
    EXPECT_FALSE(local.contains("sshHost"));
    EXPECT_EQ(local["detail"], "Runtimes installed on the PC running TALIX OS.");
    EXPECT_EQ(local["connections"][1]["state"], "ready");
    EXPECT_EQ(local["connections"][0]["state"], "not-installed");
    EXPECT_EQ((*hosts)[1].id, "dead");
    EXPECT_FALSE((*hosts)[1].reachable);
    EXPECT_EQ((*hosts)[2].id, "m1");
    EXPECT_TRUE((*hosts)[2].reachable) << (*hosts)[2].detail;

    auto only_local = survey_runtime_hosts({}, [] { return ProbeRows{}; }, false);
    ASSERT_TRUE(only_local.has_value());
    EXPECT_EQ(only_local->size(), 1u);
}

TEST(RemoteProbeRows, ParsedFromTheScriptOutput) {
    const std::string output =
        "Welcome|banner\nclaude|no|yes|0\r\ncodex|yes|yes\n  grok|yes|no|0  \nhermes|yes|yes|1\nCLAUDE|yes|yes|0\n"
        "dizido|yes|yes|+3\ndizido|yes|no|3a\ndizido|yes|yes|-1\ndizido|yes|yes|+\n";
    auto rows = parse_remote_probe_rows(output, "box");
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].first, RuntimeDiscoveryKind::ClaudeCode);
    EXPECT_FALSE(rows[0].second.installed);
    EXPECT_FALSE(rows[0].second.authenticated);
    EXPECT_TRUE(rows[1].second.authenticated);
    EXPECT_EQ(rows[2].second.detail, "Grok CLI is installed on box but needs an interactive sign-in there.");
    EXPECT_EQ(rows[3].second.detail, "Dizido is installed and signed in on box with 3 profiles.");
    EXPECT_EQ(rows[4].second.detail, "Dizido is installed on box but needs an interactive sign-in there.");
    EXPECT_EQ(rows[5].second.detail, "Dizido is installed and signed in on box.");
    EXPECT_EQ(rows[6].second.detail, "Dizido is installed and signed in on box.");

    EXPECT_EQ(remote_probe_command().substr(0, 9), "bash -lc ");
    EXPECT_NE(remote_probe_script().find("dizido auth list"), std::string_view::npos);
    EXPECT_EQ(remote_probe_script().find("hermes"), std::string_view::npos);
}

}  // namespace runtime_hosts_test
}  // namespace talix::velmarr
