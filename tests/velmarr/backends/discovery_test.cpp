// Finding the tools and probing them, with stand-in programs written by the
// test (shell scripts that answer as the tools do) under a private home
// folder and search path.
#include "velmarr/backends/discovery.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::velmarr {
namespace discovery_test {

namespace fs = std::filesystem;

class ToolDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("velmarr-discovery");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        fs::create_directories(home());
        fs::create_directories(bin());
        m_env.set("HOME", home().string());
        m_env.set("PATH", bin().string());
        for (const char* name : {"TALIX_VELMARR_CLAUDE_BIN", "TALIX_VELMARR_CODEX_BIN", "TALIX_GROK_BIN",
                                 "TALIX_DIZIDO_BIN", "NVM_SYMLINK", "LOCALAPPDATA"}) {
            m_env.unset(name);
        }
        remember_grok_model_ids({"stale"});
    }

    fs::path home() const { return m_dir->path() / "home"; }
    fs::path bin() const { return m_dir->path() / "bin"; }

    // An executable shell script that records its arguments next to itself.
    std::string tool(const fs::path& path, const std::string& body) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\nprintf '%s ' \"$@\" > \"$0.args\"\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    std::string args_of(const std::string& program) {
        auto text = files::read_file(program + ".args");
        return text ? *text : std::string("<not run>");
    }

    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
};

TEST_F(ToolDiscovery, OverrideThenWellKnownThenSearchPath) {
    EXPECT_EQ(resolve_binary(RuntimeKind::ClaudeCode), std::nullopt);
    const std::string on_path = tool(bin() / "claude", "exit 0");
    EXPECT_EQ(resolve_binary(RuntimeKind::ClaudeCode), on_path);
    const std::string in_home = tool(home() / ".local/bin/claude", "exit 0");
    EXPECT_EQ(resolve_binary(RuntimeKind::ClaudeCode), in_home) << "the home copy wins";
    const std::string chosen = tool(m_dir->path() / "elsewhere/claude-x", "exit 0");
    m_env.set("TALIX_VELMARR_CLAUDE_BIN", chosen);
    EXPECT_EQ(resolve_binary(RuntimeKind::ClaudeCode), chosen);

    // Codex: a folder as override is ignored; home/.local/bin is no place of
    // Codex's.
    tool(home() / ".local/bin/codex", "exit 0");
    m_env.set("TALIX_VELMARR_CODEX_BIN", bin().string());
    EXPECT_EQ(resolve_binary(RuntimeKind::Codex), std::nullopt);
    const std::string codex = tool(bin() / "codex", "exit 0");
    EXPECT_EQ(resolve_binary(RuntimeKind::Codex), codex);
    EXPECT_EQ(resolve_codex_binary(), codex);

    m_env.unset("PATH");
    EXPECT_EQ(resolve_binary(RuntimeKind::Codex), std::nullopt) << "no PATH, no override, no well-known file";
    EXPECT_EQ(cli_runtime::resolve_binary_in(":" + bin().string(), {"none", "codex"}), codex);
}

TEST_F(ToolDiscovery, GrokAndDizidoCandidates) {
    EXPECT_EQ(resolve_discovery_binary(RuntimeDiscoveryKind::ClaudeCode), std::nullopt);
    const std::string grok_path = tool(bin() / "grok", "exit 0");
    EXPECT_EQ(resolve_discovery_binary(RuntimeDiscoveryKind::GrokCli), grok_path);
    EXPECT_EQ(resolve_binary(RuntimeKind::GrokCli), grok_path);
    const std::string grok_home = tool(home() / ".grok/bin/grok", "exit 0");
    EXPECT_EQ(resolve_discovery_binary(RuntimeDiscoveryKind::GrokCli), grok_home);

    const std::string venv = tool(home() / ".dizido/dizido-agent/venv/bin/dizido", "exit 0");
    tool(bin() / "dizido", "exit 0");
    EXPECT_EQ(resolve_discovery_binary(RuntimeDiscoveryKind::Dizido), venv);
    const std::string mason = tool(home() / ".local/bin/mason", "exit 0");
    EXPECT_EQ(resolve_discovery_binary(RuntimeDiscoveryKind::Dizido), mason);
}

TEST_F(ToolDiscovery, SignInProbesOfClaudeCodeAndCodex) {
    struct Case {
        std::string name;
        RuntimeKind kind;
        std::string body;  // empty: no program at all
        RuntimeProbe expected;
        std::string args;
    };
    const std::vector<Case> cases = {
        {"claude missing", RuntimeKind::ClaudeCode, "",
         {"Claude Code is not installed or is not discoverable on this PC.", false, false}, "<not run>"},
        {"claude signed in", RuntimeKind::ClaudeCode, "exit 0",
         {"Claude Code is installed, signed in, and ready for V.E.L.M.A.R.R.", true, true}, "auth status "},
        {"claude signed out", RuntimeKind::ClaudeCode, "echo 'Not logged in' >&2; exit 1",
         {"Claude Code is installed but needs an interactive sign-in.", true, false}, "auth status "},
        {"codex signed out", RuntimeKind::Codex, "echo 'Not logged in'; exit 1",
         {"Codex is installed but needs an interactive sign-in.", true, false}, "login status "},
        {"codex signed in", RuntimeKind::Codex, "echo 'Logged in using an API key'",
         {"Codex is installed, signed in, and ready for V.E.L.M.A.R.R.", true, true}, "login status "},
        {"claude hangs", RuntimeKind::ClaudeCode, "exec /bin/sleep 60",
         {"Claude Code is installed but needs an interactive sign-in.", true, false}, "auth status "},
        {"not executable", RuntimeKind::Codex, "chmod",
         {"Codex is installed but needs an interactive sign-in.", true, false}, "<not run>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = bin() / (c.kind == RuntimeKind::ClaudeCode ? "claude" : "codex");
        fs::remove(path);
        fs::remove(path.string() + ".args");
        std::string program;
        if (!c.body.empty()) program = tool(path, c.body);
        if (c.body == "chmod") ::chmod(path.c_str(), 0644);
        const RuntimeProbe probe = probe_runtime(c.kind);
        EXPECT_EQ(probe.detail, c.expected.detail);
        EXPECT_EQ(probe.installed, c.expected.installed);
        EXPECT_EQ(probe.authenticated, c.expected.authenticated);
        if (!program.empty()) {
            EXPECT_EQ(args_of(program), c.args);
        }
    }
}

TEST_F(ToolDiscovery, GrokProbeReadsItsPhrasesAndRemembersModels) {
    struct Case {
        std::string name;
        std::string body;
        bool signed_in;
        std::vector<std::string> remembered;
    };
    const std::vector<Case> cases = {
        {"models listed", "printf 'Available models:\\n  grok-4.5\\n  grok-4.6 (default)\\n'", true,
         {"grok-4.6", "grok-4.5"}},
        {"logged in only on stderr, failing exit", "echo 'YOU ARE Logged In with xAI' >&2; exit 3", true, {}},
        {"header without ids", "echo 'Default model: none'", true, {}},
        {"header and refusal", "echo 'Available models:'; echo 'You are not authenticated.' >&2", false, {}},
        {"nothing recognisable", "echo 'hello'", false, {}},
        {"ids only", "echo 'grok-4.6'", true, {"grok-4.6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = tool(bin() / "grok", c.body);
        remember_grok_model_ids({"stale"});
        const RuntimeProbe probe = probe_detectable_runtime(RuntimeDiscoveryKind::GrokCli);
        EXPECT_TRUE(probe.installed);
        EXPECT_EQ(probe.authenticated, c.signed_in);
        EXPECT_EQ(probe.detail, c.signed_in ? "Grok CLI is installed and signed in."
                                            : "Grok CLI is installed but needs an interactive sign-in.");
        EXPECT_EQ(grok_discovered_model_ids(), c.remembered);
        EXPECT_EQ(args_of(program), "models ");
    }
}

TEST_F(ToolDiscovery, DizidoProbeCountsProfilesAndUsableLines) {
    struct Case {
        std::string name;
        std::string body;
        bool signed_in;
    };
    const std::vector<Case> cases = {
        {"one usable profile", "printf 'Profiles:\\r\\n  #1 personal\\r\\n'", true},
        {"only stale profiles", "printf '#1 work (token EXPIRED)\\n#2 other: invalid key\\n#3 Re-Auth needed\\n'", false},
        {"usable but failing exit", "echo '#1 personal'; exit 1", false},
        {"no profile lines", "echo 'no profiles'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = tool(bin() / "dizido", c.body);
        const RuntimeProbe probe = probe_detectable_runtime(RuntimeDiscoveryKind::Dizido);
        EXPECT_EQ(probe.authenticated, c.signed_in);
        EXPECT_EQ(args_of(program), "auth list ");
    }
    EXPECT_EQ(dizido_profile_count(home().string()), std::nullopt);
    fs::create_directories(home() / ".dizido");
    EXPECT_EQ(dizido_profile_count(home().string()), 1u);
    EXPECT_EQ(probe_detectable_runtime(RuntimeDiscoveryKind::Dizido).detail,
              "Dizido is installed with 1 profile but needs an interactive sign-in.");
    fs::create_directories(home() / ".dizido/profiles/a");
    fs::create_directories(home() / ".dizido/profiles/b");
    std::ofstream(home() / ".dizido/profiles/file") << "x";
    tool(bin() / "dizido", "echo '#1 personal'");
    EXPECT_EQ(probe_detectable_runtime(RuntimeDiscoveryKind::Dizido).detail,
              "Dizido is installed and signed in with 3 profiles.");
}

TEST_F(ToolDiscovery, PhoneIdsAndDetailSentences) {
    tool(bin() / "claude", "exit 0");
    EXPECT_EQ(probe_paired_runtime("claude"), std::make_pair(true, true));
    EXPECT_EQ(probe_paired_runtime("codex"), std::make_pair(false, false));
    EXPECT_EQ(probe_paired_runtime("Claude"), std::nullopt);
    EXPECT_EQ(probe_paired_runtime("claude-code"), std::nullopt);

    struct Row {
        std::optional<std::string_view> host;
        bool installed;
        bool signed_in;
        std::optional<std::size_t> profiles;
        std::string sentence;
    };
    const std::vector<Row> rows = {
        {"box", true, false, 2, "Dizido is installed on box with 2 profiles but needs an interactive sign-in there."},
        {"box", false, false, std::nullopt, "Dizido is not installed on box."},
        {std::nullopt, true, true, std::nullopt, "Dizido is installed and signed in."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sentence);
        EXPECT_EQ(runtime_probe_detail(RuntimeDiscoveryKind::Dizido, row.host, row.installed, row.signed_in,
                                       row.profiles),
                  row.sentence);
    }
}

}  // namespace discovery_test
}  // namespace talix::velmarr
