// The owner's local agent commands as the local control socket calls them:
// the process-wide environment (its home a folder of this test program, its
// runtime probe fixed), a real workspace with account 42 signed in, and the
// answers and error lines as the command line prints them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime_agents/environment.h"
#include "runtime_agents/fixture.h"
#include "runtime_agents/local/local_actions.h"

namespace talix::runtime_agents {
namespace local_test {

namespace fs = std::filesystem;
using testing::OWNER;

// The production environment is built once per process from HOME: every
// test of this program shares one home folder.
const fs::path& shared_home() {
    static const fs::path home = [] {
        const fs::path made = fs::temp_directory_path() / ("talix-local-agents-" + std::to_string(::getpid()));
        fs::create_directories(made);
        ::setenv("HOME", made.c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(shared_home(), ignored);
        });
        return made;
    }();
    return home;
}

class LocalActionsTest : public testing::AgentsWorkspaceTest {
protected:
    void SetUp() override {
        (void)shared_home();
        AgentsWorkspaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto env = RuntimeAgentsEnv::production();
        ASSERT_TRUE(env) << env.error();
        m_production = *env;
        m_production->probe_runtime = [](std::string_view id) -> std::optional<std::pair<bool, bool>> {
            return std::pair{id != "grok", id == "claude"};
        };
        m_production->forget_probe_cache();
    }
    std::shared_ptr<RuntimeAgentsEnv> m_production;
};

TEST_F(LocalActionsTest, WorkingFolderChecks) {
    const fs::path base = m_dir->path() / "cwd";
    fs::create_directories(base / "real");
    std::ofstream(base / "file.txt") << "x";
    fs::create_directory_symlink(base / "real", base / "link");
    const std::string not_text = (base / "bad\xff").string();
    fs::create_directories(not_text);
    struct Case {
        std::string path;
        std::string expected;  // the canonical folder, or the message
        bool ok;
    };
    const std::vector<Case> cases = {
        {"relative/folder", "Use an absolute folder path for --cwd.", false},
        {(base / "with\ttab").string(), "Use an absolute folder path for --cwd.", false},
        {(base / "with\xc2\x85next").string(), "Use an absolute folder path for --cwd.", false},
        {(base / "missing").string(), "That --cwd folder does not exist.", false},
        {(base / "file.txt").string(), "That --cwd path is not a folder.", false},
        {not_text, "That --cwd path is not valid text.", false},
        {(base / "link").string(), (base / "real").string(), true},
        {(base / "real" / "..").string(), base.string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto checked = validate_local_cwd(c.path);
        if (c.ok) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, c.expected);
        } else {
            ASSERT_FALSE(checked) << *checked;
            EXPECT_EQ(checked.error(), c.expected);
        }
    }
}

TEST_F(LocalActionsTest, PairingErrorsReadAsTheCommandLineShowsThem) {
    const std::string fix =
        " Fix: turn on Tailscale Serve for TALIX OS (Settings \u203a Sync), then run `talix ondova pair` again.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"account_signed_out: nobody", std::string(LOCAL_SIGNED_OUT)},
        {"account_authority_denied: revision moved", std::string(LOCAL_SIGNED_OUT)},
        {"transport_repair_required: Tailscale Serve is off", "transport_repair_required: Tailscale Serve is off" + fix},
        {"pairing transport repair_required", "transport_repair_required: pairing transport repair_required" + fix},
        {"listener is not running", "listener is not running"},
    };
    for (const auto& [error, expected] : cases) {
        SCOPED_TRACE(error);
        EXPECT_EQ(pairing_error_text(error), expected);
    }
}

TEST_F(LocalActionsTest, ConnectListAndDisconnect) {
    const fs::path target = m_dir->path() / "project";
    fs::create_directories(target);
    fs::create_directory_symlink(target, m_dir->path() / "project-link");
    auto connected = local_connect("claude", std::string("  Desk agent "), (m_dir->path() / "project-link").string());
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ((*connected)["created"], true);
    const json::Value agent = (*connected)["agent"];
    EXPECT_EQ(agent["displayName"], "Desk agent");
    EXPECT_EQ(agent["workingDirectory"], target.string());
    EXPECT_EQ(text("SELECT working_directory FROM runtime_agent_connections"), target.string());
    // Every local connect is a new agent.
    auto second = local_connect("claude", std::nullopt, std::nullopt);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["agent"]["displayName"], "Claude");
    EXPECT_EQ((*second)["agent"]["workingDirectory"], (shared_home() / "TALIX OS").string());
    EXPECT_NE((*second)["agent"]["agentId"], agent["agentId"]);

    const std::string id = agent["agentId"];
    const std::string turn = submit(id, "turn.local.1").turn_id;
    auto disconnected = local_disconnect(id);
    ASSERT_TRUE(disconnected) << disconnected.error();
    EXPECT_EQ(*disconnected, (json::Value{{"agentId", id}, {"cancelledTurns", 1}, {"state", "disconnected"}}));
    EXPECT_EQ(text("SELECT state FROM runtime_agent_turns WHERE turn_id = 'turn.local.1'"), "cancelled");
    auto again = local_disconnect(id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["cancelledTurns"], 0);
    auto unknown = local_disconnect("agent.talix.claude.00000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "agent_not_found: no agent with that id is connected to this account.");

    auto listed = local_agents();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["agents"].size(), 1U);
    EXPECT_EQ((*listed)["agents"][0]["agentId"], (*second)["agent"]["agentId"]);
    EXPECT_EQ((*listed)["phoneAgentsEnabled"], true);
}

TEST_F(LocalActionsTest, ConnectRefusals) {
    struct Case {
        std::string runtime;
        std::optional<std::string> name;
        std::optional<std::string> cwd;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"codex", std::nullopt, std::nullopt, "runtime_signed_out: Codex CLI on this computer needs you to sign in first."},
        {"claude", std::string(65, 'n'), std::nullopt, "Agent names are 1 to 64 characters with no control characters."},
        {"claude", std::string("a\x01"), std::nullopt, "Agent names are 1 to 64 characters with no control characters."},
        {"claude", std::nullopt, std::string("relative"), "Use an absolute folder path for --cwd."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto refused = local_connect(c.runtime, c.name, c.cwd);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(count("SELECT count(*) FROM runtime_agent_connections"), 0);
}

TEST_F(LocalActionsTest, TurningPhoneAgentsOffCancelsUnfinishedTurns) {
    const std::string id = agent("client.off", "claude").agent_id;
    submit(id, "turn.off.1", "conversation.1");
    submit(id, "turn.off.2", "conversation.2");
    auto claimed = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_TRUE(claimed && claimed->size() == 2);
    auto off = local_set_enabled(false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(*off, (json::Value{{"cancelledTurns", 2}, {"phoneAgentsEnabled", false}}));
    EXPECT_EQ(count("SELECT count(*) FROM runtime_agent_turns WHERE state = 'cancelled' AND detail = "
                    "'Phone agents were turned off in TALIX OS, so this turn was stopped.'"),
              2);
    auto on = local_set_enabled(true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(*on, (json::Value{{"cancelledTurns", 0}, {"phoneAgentsEnabled", true}}));
    auto runtimes = local_runtimes();
    ASSERT_TRUE(runtimes) << runtimes.error();
    EXPECT_EQ((*runtimes)["runtimes"].size(), 3U);
    EXPECT_EQ((*runtimes)["runtimes"][0]["state"], "ready");
    EXPECT_EQ((*runtimes)["runtimes"][2]["state"], "not_installed");
}

TEST_F(LocalActionsTest, NothingButPairingWorksWithoutASignedInAccount) {
    auto dir = talix::test::TempDir::create("runtime-agents-signed-out");
    ASSERT_TRUE(dir) << dir.error();
    m_env.set("TALIX_OS_WORKSPACE_ROOT", dir->path().string());
    ASSERT_TRUE(workspace::initialize_workspace_at(dir->path()));
    for (const auto& result : {local_agents(), local_runtimes(), local_pair_status(), local_set_enabled(true)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), LOCAL_SIGNED_OUT);
    }
    auto paired = local_pair_create();
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error(), LOCAL_SIGNED_OUT);
}

}  // namespace local_test
}  // namespace talix::runtime_agents
