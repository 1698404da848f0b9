// Connecting an agent with real probes of scripted tools (the status command's
// exit decides) and the pinned Codex signed out: known agents reconnect as
// they are, new ones need a ready runtime, the folder under the agents root
// is created with the umask's mode, and every refusal stores nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "runtime_agents/connect.h"
#include "runtime_agents/environment.h"
#include "fixture.h"

namespace talix::runtime_agents {
namespace connect_test {

namespace fs = std::filesystem;
using testing::OWNER;

class ConnectAgentTest : public testing::AgentsWorkspaceTest {
protected:
    void SetUp() override {
        AgentsWorkspaceTest::SetUp();
        m_bin = m_dir->path() / "bin";
        fs::create_directories(m_bin);
        m_env.set("HOME", (m_dir->path() / "home").string());
        m_env.set("PATH", m_bin.string() + ":/usr/local/bin:/usr/bin:/bin");
        m_env.unset("TALIX_VELMARR_CLAUDE_BIN");
        m_env.unset("TALIX_VELMARR_CODEX_BIN");
        m_env.unset("TALIX_GROK_BIN");
        m_agents = RuntimeAgentsEnv::make(m_dir->path() / "home", "box");
    }

    // A scripted tool whose status command exits with `status`.
    void tool(const std::string& name, int status) {
        std::ofstream(m_bin / name) << "#!/bin/sh\nexit " << status << "\n";
        fs::permissions(m_bin / name, fs::perms::owner_all);
    }

    ApiResult<std::pair<store::AgentRecord, bool>> connect(const std::string& runtime, const std::string& name,
                                                           const std::string& client = "client.one") {
        return connect_for_account(*m_agents, db(), OWNER,
                                   store::ConnectInput{name, std::nullopt, runtime, client, OWNER, "device.one"});
    }

    bool cache_empty() {
        auto cache = m_agents->probe_cache().lock("x");
        return cache && !(*cache)->taken;
    }

    fs::path m_bin;
    std::shared_ptr<RuntimeAgentsEnv> m_agents;
};

TEST_F(ConnectAgentTest, ANewAgentOfAReadyRuntimeGetsItsFolder) {
    tool("codex", 0);
    const mode_t mask = ::umask(022);
    auto connected = connect("codex", "Build: web/app (v2)");
    ::umask(mask);
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_TRUE(connected->second);
    EXPECT_EQ(connected->first.folder_name, "Build web app (v2)");
    const fs::path folder = m_agents->agents_root() / "Build web app (v2)";
    ASSERT_TRUE(fs::is_directory(folder));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(connected->first.agent_id, store::derive_agent_id(OWNER, "codex", "client.one"));

    // Known: no runtime check again, even once the tool is gone and the
    // agent was disconnected.
    fs::remove(m_bin / "codex");
    m_agents->forget_probe_cache();
    ASSERT_TRUE(store::disconnect_agent(db(), OWNER, connected->first.agent_id));
    auto again = connect("codex", "Other name");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(again->second);
    EXPECT_EQ(again->first.state, "connected");
    EXPECT_EQ(again->first.display_name, "Build: web/app (v2)");
    EXPECT_TRUE(cache_empty());  // it never probed
}

TEST_F(ConnectAgentTest, RefusalsStoreNothing) {
    tool("grok", 0);
    struct Case {
        std::string label;
        std::string runtime;
        ApiError error;
    };
    const Case cases[] = {
        {"grok", "grok", ApiError::make(422, "runtime_not_supported_yet", "Grok CLI agents are coming soon.")},
        {"unknown runtime", "gemini", ApiError::invalid("That runtime is not one TALIX OS knows.")},
        {"claude not installed", "claude",
         ApiError::make(422, "runtime_not_installed", "Claude Code is not installed on this computer.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto refused = connect(c.runtime, "Bot");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_connections"), 0);
        EXPECT_TRUE(cache_empty());
    }
    EXPECT_FALSE(fs::exists(m_agents->agents_root()));

    // A file where the folder would be.
    tool("claude", 0);
    fs::create_directories(m_agents->agents_root());
    std::ofstream(m_agents->agents_root() / "Bot") << "in the way";
    auto blocked = connect("claude", "Bot");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), ApiError::busy("TALIX OS could not create the agent's folder."));
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_connections"), 0);

    // The row cannot be saved: the folder stays for the next attempt.
    exec("CREATE TRIGGER refuse_agent BEFORE INSERT ON runtime_agent_connections "
         "BEGIN SELECT RAISE(ABORT, 'store refused'); END");
    auto unsaved = connect("claude", "Saved later");
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), ApiError::busy("TALIX OS could not save the agent. Try again."));
    EXPECT_TRUE(fs::is_directory(m_agents->agents_root() / "Saved later"));
    exec("DROP TRIGGER refuse_agent");
    EXPECT_TRUE(connect("claude", "Saved later"));

    // The lookup itself fails.
    auto bare = storage::Connection::open((m_dir->path() / "bare.db").string());
    ASSERT_TRUE(bare);
    auto unread = connect_for_account(*m_agents, *bare, OWNER,
                                      store::ConnectInput{"Bot", std::nullopt, "claude", "c", OWNER, std::nullopt});
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), ApiError::busy("TALIX OS could not read its agents. Try again."));
}

TEST_F(ConnectAgentTest, ASignedOutCodexEmptiesTheCacheSoSigningInWorksAtOnce) {
    const fs::path codex = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
    const bool pinned = !std::string_view(TALIX_CODEX_CLI).empty() && fs::exists(codex);
    if (pinned) {
        // The real tool, with no sign-in in its home.
        fs::create_directories(m_dir->path() / "codex-home");
        m_env.set("CODEX_HOME", (m_dir->path() / "codex-home").string());
        m_env.unset("OPENAI_API_KEY");
        std::ofstream(m_bin / "codex") << "#!/bin/sh\nexec node '" << codex.string() << "' \"$@\"\n";
        fs::permissions(m_bin / "codex", fs::perms::owner_all);
    } else {
        tool("codex", 1);
    }
    auto refused = connect("codex", "Bot");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ApiError::make(422, "runtime_signed_out", "Codex CLI on this computer needs you to sign in first."));
    EXPECT_TRUE(cache_empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_connections"), 0);

    tool("codex", 0);  // signed in now
    auto connected = connect("codex", "Bot");
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_TRUE(connected->second);
}

TEST_F(ConnectAgentTest, FolderNamesStayUnderTheAgentsRoot) {
    tool("claude", 0);
    auto one = connect("claude", "!!!", "client.a");
    auto two = connect("claude", "...", "client.b");
    auto climb = connect("claude", "../../x", "client.c");
    ASSERT_TRUE(one && two && climb);
    EXPECT_EQ(one->first.folder_name, "Agent");
    EXPECT_EQ(two->first.folder_name, "Agent");  // two agents share the folder
    EXPECT_EQ(climb->first.folder_name, "x");
    EXPECT_TRUE(fs::is_directory(m_agents->agents_root() / "Agent"));
    EXPECT_TRUE(fs::is_directory(m_agents->agents_root() / "x"));

    // A stored folder name that would leave the root is refused on reconnect.
    for (const std::string folder : {"../escape", "a/b", "..", "."}) {
        SCOPED_TRACE(folder);
        exec("UPDATE runtime_agent_connections SET folder_name = '" + folder + "' WHERE client_connection_id = 'client.a'");
        auto refused = connect("claude", "!!!", "client.a");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ApiError::busy("Agent folder name is invalid."));
    }
    EXPECT_FALSE(fs::exists(m_dir->path() / "home" / "TALIX OS" / "escape"));
}

}  // namespace connect_test
}  // namespace talix::runtime_agents
