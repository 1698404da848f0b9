// Agent-system discovery through the real dispatcher: the probe run over a
// loopback sshd whose sessions see fixture folders (through bubblewrap) in
// place of /home, /srv and /opt, inside a network of the test's own where a
// dashboard listens on 127.0.0.1:9119; the same probe here; and the receipts.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "machines/commands/machine_commands.h"
#include "support/private_network.h"
#include "support/signed_in_commands.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/machines.h"

namespace talix::machines::commands {
namespace agent_discovery_commands_test {

namespace fs = std::filesystem;
using talix::test::CommandAnswer;

// A `sh` first on the sessions' PATH that runs the real one inside
// bubblewrap with the fixture folders bound over /home, /srv and /opt.
std::string sandboxed_sh(const fs::path& fixture) {
    return "#!/bin/sh\nexec bwrap --dev-bind / / --bind " + (fixture / "home").string() + " /home --bind " +
           (fixture / "srv").string() + " /srv --bind " + (fixture / "opt").string() + " /opt /bin/sh \"$@\"\n";
}

void make_fixture(const fs::path& root) {
    fs::create_directories(root / "home/ana/.codex");
    std::ofstream(root / "home/ana/.codex/AGENTS.md") << "# agents\n";
    fs::create_directories(root / "home/ana/.dizido/profiles/writer");
    std::ofstream(root / "home/ana/.dizido/profiles/writer/SOUL.md") << "soul\n";
    fs::create_directories(root / "srv/openclaw/agents/max/agent");
    fs::create_directories(root / "opt/node_modules/openclaw");
}

class AgentDiscoveryCommands : public talix::test::SignedInCommandSuite {
protected:
    static void SetUpTestSuite() {
        KeyringSuite::SetUpTestSuite();
        auto network = test::PrivateNetwork::enter();
        if (!network) {
            s_error = network.error();
            return;
        }
        s_network = std::move(*network);
        auto home = test::TempDir::create("talix-agent-discovery-home");
        auto fixture = test::TempDir::create("talix-agent-discovery-fixture");
        if (!home || !fixture) {
            s_error = "no temporary folders";
            return;
        }
        s_home.emplace(std::move(*home));
        s_fixture.emplace(std::move(*fixture));
        make_fixture(s_fixture->path());
        const fs::path bin = s_home->path() / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "sh") << sandboxed_sh(s_fixture->path());
        fs::permissions(bin / "sh", fs::perms::owner_all);
        const char* profile = "PATH=\"$HOME/bin:$PATH\"\nexport PATH\n";
        std::ofstream(s_home->path() / ".profile") << profile;
        std::ofstream(s_home->path() / ".bashrc") << profile;
        // The dashboard: a listener on this network's loopback only.
        s_dashboard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9119);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s_dashboard < 0 || ::bind(s_dashboard, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(s_dashboard, 4) != 0) {
            s_error = "cannot listen on 127.0.0.1:9119";
            return;
        }
        auto server = test::SshServer::start_with_home(s_home->path());
        if (server) s_server = std::move(*server);
        else s_error = server.error();
    }
    static void TearDownTestSuite() {
        s_server.reset();
        if (s_dashboard >= 0) ::close(s_dashboard);
        s_dashboard = -1;
        s_fixture.reset();
        s_home.reset();
        s_network.reset();
        KeyringSuite::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_TRUE(s_server) << s_error;
        open_workspace("talix-agent-discovery");
        if (HasFatalFailure()) return;
        // This computer's probe finds the sandboxed sh first too.
        m_env.set("PATH", (s_home->path() / "bin").string() + ":" + s_server->path_with_wrapper());
        start_dispatcher({command_table(), workspace::commands::command_table()});
    }

    void add_machine(const std::string& id, const std::optional<std::string>& ssh_host, const std::string& status,
                     const std::string& os) {
        auto database = db();
        workspace::Machine machine{.id = id, .name = "Machine " + id, .role = "r", .os = os, .kind = "ssh",
                                   .ssh_host = ssh_host, .status = status, .updated_at = "2026-01-01T00:00:00Z"};
        auto stored = workspace::upsert_machine(database, machine);
        ASSERT_TRUE(stored) << stored.error();
    }

    std::optional<std::string> latest(const std::string& column, const std::string& action) {
        return text("SELECT " + column + " FROM receipts WHERE action = '" + action + "' ORDER BY rowid DESC LIMIT 1");
    }

    static inline std::unique_ptr<test::PrivateNetwork> s_network;
    static inline std::optional<test::TempDir> s_home;
    static inline std::optional<test::TempDir> s_fixture;
    static inline std::unique_ptr<test::SshServer> s_server;
    static inline int s_dashboard = -1;
    static inline std::string s_error;
};

TEST(AgentDiscoveryProbe, CarriesTheProbeUnchangedAndMatchesTheDizidoRuntimeByName) {
    EXPECT_EQ(AGENT_DISCOVERY_PROBE.size(), 5656U);
    // The runtime classifier, the folder search and the process pattern all
    // use the runtime's own name, so its profiles are not read as Unknown.
    EXPECT_NE(AGENT_DISCOVERY_PROBE.find("*dizido*) printf 'Dizido' ;;"), std::string_view::npos);
    EXPECT_NE(AGENT_DISCOVERY_PROBE.find("-iname '*dizido*'"), std::string_view::npos);
    EXPECT_NE(AGENT_DISCOVERY_PROBE.find("'openclaw|dizido|agent.?zero|"), std::string_view::npos);
    const std::string remote = agent_discovery_remote_command();
    ASSERT_TRUE(remote.starts_with("printf %s '"));
    ASSERT_TRUE(remote.ends_with("' | base64 -d | sh"));
    const std::string encoded = remote.substr(11, remote.size() - 11 - 18);
    auto decoded = crypto::base64_decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), AGENT_DISCOVERY_PROBE);
}

TEST_F(AgentDiscoveryCommands, RemoteProbeFindsTheFixtureSystemsAndTheLoopbackDashboard) {
    add_machine("m-remote", std::string(test::SshServer::HOST_ALIAS), "online", "Debian");
    const CommandAnswer answer = call("discover_agent_systems", {{"machineId", "m-remote"}});
    ASSERT_TRUE(answer.ok) << answer.error();
    const json::Value& discovery = answer.value["discovery"];
    EXPECT_EQ(discovery["machineId"], "m-remote");
    EXPECT_EQ(discovery["machineName"], "Machine m-remote");

    std::map<std::string, json::Value> systems;
    for (const auto& system : discovery["systems"]) systems[system["id"].get<std::string>()] = system;
    ASSERT_TRUE(systems.contains("system-codex-home-ana-codex")) << discovery.dump();
    ASSERT_TRUE(systems.contains("system-dizido-home-ana-dizido")) << discovery.dump();
    ASSERT_TRUE(systems.contains("system-openclaw-srv-openclaw")) << discovery.dump();
    const json::Value& dizido = systems["system-dizido-home-ana-dizido"];
    ASSERT_FALSE(dizido["agents"].empty());
    EXPECT_EQ(dizido["agents"][0]["name"], "writer");
    for (const auto& [id, system] : systems) EXPECT_EQ(id.find("node-modules"), std::string::npos) << id;

    ASSERT_EQ(discovery["dashboards"].size(), 1U) << discovery.dump();
    const json::Value& dashboard = discovery["dashboards"][0];
    EXPECT_EQ(dashboard["name"], "Dizido Config");
    EXPECT_EQ(dashboard["routeMode"], "needs-tunnel");
    EXPECT_EQ(dashboard["status"], "local-only");
    EXPECT_TRUE(dashboard["url"].get<std::string>().ends_with(":9119/config"));

    const std::string status = discovery["status"];
    EXPECT_EQ(status, std::to_string(discovery["systems"].size()) + " systems, 1 dashboards found");
    const std::string proof = discovery["proof"];
    EXPECT_TRUE(proof.starts_with(
        "ssh_target=talix-test-host\nmode=read-only agentic system discovery\nsudo=false\npassword_used=false\n"
        "scan_host="))
        << proof;
    EXPECT_EQ(latest("result", "Agentic System Discovery"), status);
    EXPECT_EQ(latest("proof", "Agentic System Discovery"), proof);
    bool in_state = false;
    for (const auto& receipt : answer.value["state"]["receipts"]) in_state |= receipt["proof"] == proof;
    EXPECT_TRUE(in_state);

    const CommandAnswer dashboards = call("discover_machine_dashboards", {{"machineId", "m-remote"}});
    ASSERT_TRUE(dashboards.ok) << dashboards.error();
    // The probe also reads the machine's running processes, which other tests
    // start and stop, so the second probe's count of systems is its own.
    const std::string second_status = dashboards.value["discovery"]["status"];
    EXPECT_TRUE(second_status.ends_with(" systems, 1 dashboards found")) << second_status;
    EXPECT_EQ(latest("result", "Dashboard Discovery"), second_status + "; 1 dashboard candidates found");
}

TEST_F(AgentDiscoveryCommands, WhereTheProbeRunsAndWhatTheReceiptSays) {
    // Sessions of this computer run the same probe through the sandboxed sh.
    add_machine("m-local", std::string("   "), "Local", "Debian");
    add_machine("m-windows", std::nullopt, "online", "Windows 11");
    add_machine("m-nohost", std::nullopt, "online", "Ubuntu 24.04");
    add_machine("m-refused", std::string("-oProxyCommand=x"), "online", "Debian");
    add_machine("m-down", std::string("nobody@127.0.0.1 "), "online", "Debian");

    const std::string local_header = "mode=local read-only agentic system discovery\nsudo=false\npassword_used=false\n";
    for (const std::string id : {"m-local", "m-windows"}) {
        SCOPED_TRACE(id);
        const CommandAnswer answer = call("discover_agent_systems", {{"machineId", id}});
        ASSERT_TRUE(answer.ok) << answer.error();
        const std::string proof = answer.value["discovery"]["proof"];
        EXPECT_TRUE(proof.starts_with(local_header + "scan_host=")) << proof;
        EXPECT_NE(proof.find("\nsystem\tCodex\t/home/ana/.codex\tpath match"), std::string::npos) << proof;
    }

    const CommandAnswer needs = call("discover_machine_dashboards", {{"machineId", "m-nohost"}});
    ASSERT_TRUE(needs.ok) << needs.error();
    EXPECT_EQ(needs.value["discovery"]["status"], "needs host");
    EXPECT_TRUE(needs.value["discovery"]["systems"].empty());
    EXPECT_EQ(latest("result", "Dashboard Discovery"), "needs host; no dashboard candidates found");
    EXPECT_TRUE(latest("proof", "Dashboard Discovery")
                    ->ends_with("\nreason=No SSH target configured. TALIX did not scan for agentic systems."));

    const std::int64_t receipts = count("SELECT COUNT(*) FROM receipts");
    const CommandAnswer unknown = call("discover_agent_systems", {{"machineId", "m-missing"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error(), "Unknown machine id: m-missing");
    const CommandAnswer refused = call("discover_agent_systems", {{"machineId", "m-refused"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), receipts);

    // A host that refuses the login is a result with the failure's label.
    const CommandAnswer down = call("discover_agent_systems", {{"machineId", "m-down"}});
    ASSERT_TRUE(down.ok) << down.error();
    const std::string label = down.value["discovery"]["status"];
    EXPECT_NE(label, "needs host");
    EXPECT_TRUE(down.value["discovery"]["dashboards"].empty());
    EXPECT_NE(down.value["discovery"]["proof"].get<std::string>().find("\nresult=" + label + "\nstderr="),
              std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), receipts + 1);
}

}  // namespace agent_discovery_commands_test
}  // namespace talix::machines::commands
