#include "ruvek/runtime_provider/version_gate.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ruvek/runtime_provider/outgoing_probe.h"
#include "ruvek/runtime_provider/private_dirs.h"
#include "ruvek/runtime_provider/probe_cache.h"
#include "ruvek/runtime_provider/refusals.h"
#include "ruvek/runtime_provider/standin.h"
#include "ruvek/runtime_provider/standin_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#ifndef TALIX_STANDINS
#define TALIX_STANDINS ""
#endif
#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif
#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::ruvek::runtime_provider {
namespace version_gate_test {

namespace fs = std::filesystem;

TEST(VersionFloorTest, Table) {
    struct Case {
        const char* runtime;
        const char* text;
        bool passes;
    };
    const Case cases[] = {
        {"codex", "codex-cli 0.153.4", true},
        {"codex", "codex-cli 1.0.0", true},
        {"codex", "codex-cli 0.177.3", true},
        {"codex", "codex-cli +0.+153.+4", true},
        {"codex", "codex-cli 0.153.3", false},
        {"codex", "codex-cli 0.153", false},
        {"codex", "codex-cli 0.153.4-alpha.1", false},
        {"codex", "codex-cli 0.153.4.1", false},
        {"codex", "codex-cli 18446744073709551616.0.0", false},
        {"codex", "codex-cli 18446744073709551615.0.0", true},
        {"codex", "0.177.3", false},
        {"codex", "codex-cli  0.177.3", false},
        {"codex", "codex-cli 0.1 77.3", false},
        {"claude-code", "2.1.263 (Claude Code)", true},
        {"claude-code", "2.2.0 (Claude Code)", true},
        {"claude-code", "2.1.262 (Claude Code)", false},
        {"claude-code", "2.1.263", false},
        {"claude-code", "codex-cli 9.9.9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.runtime) + " " + c.text);
        ::testing::internal::CaptureStderr();
        auto checked = check_version_floor(c.runtime, c.text);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(checked.has_value(), c.passes);
        if (!c.passes) {
            EXPECT_EQ(checked.error(), std::string("Update ") + (std::string_view(c.runtime) == "codex" ? "Codex" : "Claude Code") +
                                           " to use it with TALIX Core");
            EXPECT_EQ(err, std::string_view(c.runtime) == "codex" ? "TALIX isolation probe refused codex: version floor\n" : "");
        }
    }
}

TEST(HelpFlagsTest, WholeTokensOnly) {
    const std::string codex_all =
        "--ignore-user-config --ignore-rules --ephemeral --skip-git-repo-check --sandbox --json --model, --output-schema --config";
    struct Case {
        const char* name;
        const char* runtime;
        std::string help;
        const char* line;  // "" passes silently
        bool passes;
    };
    const Case cases[] = {
        {"codex all present", "codex", codex_all, "", true},
        {"--model at the end of the text", "codex",
         "--ignore-user-config --ignore-rules --ephemeral --skip-git-repo-check --sandbox --json --output-schema --config --model",
         "", true},
        {"only --model-x", "codex",
         "--ignore-user-config --ignore-rules --ephemeral --skip-git-repo-check --sandbox --json --model-x --output-schema --config",
         "TALIX isolation probe refused codex: --help flag --model\n", false},
        {"--jsonl is not --json", "codex",
         "--ignore-user-config --ignore-rules --ephemeral --skip-git-repo-check --sandbox --jsonl --model --output-schema --config",
         "TALIX isolation probe refused codex: --help flag --json\n", false},
        {"claude without --safe-mode is silent", "claude-code",
         "--print --disable-slash-commands --tools --strict-mcp-config --mcp-config --disallowedTools "
         "--no-session-persistence --input-format --output-format --verbose --model",
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        auto checked = probe_flags(c.runtime, c.help);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(checked.has_value(), c.passes);
        EXPECT_EQ(err, c.line);
        if (!c.passes) EXPECT_EQ(checked.error(), isolation_refusal(c.runtime));
    }
}

TEST(ObservedModelTest, OneTrailingMarkerDropped) {
    struct Case {
        const char* requested;
        std::optional<std::string> reported;
        bool passes;
    };
    const Case cases[] = {
        {"claude-sonnet-4-5[1m]", "claude-sonnet-4-5", true}, {"claude-sonnet-4-5", "claude-sonnet-4-5[1m]", true},
        {"m", std::nullopt, true},  {"m", "M", false},
        {"m[1m][1m]", "m[1m]", false}, {"gpt-5", "gpt-5-mini", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        auto checked = assert_observed_model(c.requested, c.reported);
        EXPECT_EQ(checked.has_value(), c.passes);
        if (!c.passes) EXPECT_EQ(checked.error(), "Runtime reported a different model than requested; response rejected");
    }
}

TEST(WrapperExecTest, FirstExecLine) {
    EXPECT_EQ(wrapper_exec_target("#!/bin/sh\n  exec /opt/codex/bin/codex \"$@\"\nexec /other\n"),
              "/opt/codex/bin/codex \"$@\"");
    EXPECT_EQ(wrapper_exec_target("#!/bin/sh\r\nexec /x\r\n"), "/x");
    EXPECT_FALSE(wrapper_exec_target("#!/bin/sh\nexecute /x\nexec\n"));
    EXPECT_FALSE(wrapper_exec_target("#!/bin/sh\n/usr/bin/codex\n"));
}

// The stand-in tools, copied into the test's folder and found on PATH.
class GateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string_view(TALIX_STANDINS).empty()) GTEST_SKIP() << "stand-ins not configured";
        auto dir = test::TempDir::create("rp-gate");
        ASSERT_TRUE(dir);
        m_dir.emplace(std::move(*dir));
        fs::create_directories(bin());
        for (const char* tool : {"codex", "claude"}) {
            auto text = test::read_text_file(fs::path(TALIX_STANDINS) / tool);
            ASSERT_TRUE(text);
            ASSERT_TRUE(m_dir->write_file(std::string("bin/") + tool, *text, 0755));
        }
        m_env.set("PATH", bin().string() + ":/usr/bin:/bin");
        m_env.set("TMPDIR", m_dir->path().string());
        auto root = PrivateDirectory::create();
        ASSERT_TRUE(root);
        m_root.emplace(std::move(*root));
    }
    fs::path bin() const { return m_dir->path() / "bin"; }
    void set_mode(const char* tool, std::string_view mode) {
        ASSERT_TRUE(m_dir->write_file(std::string("bin/") + tool + ".mode", mode));
        fs::remove(bin() / (std::string(tool) + ".calls"));
    }
    std::string calls(const char* tool) const {
        return test::read_text_file(bin() / (std::string(tool) + ".calls")).value_or("");
    }
    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
    std::optional<PrivateDirectory> m_root;
};

TEST_F(GateTest, ResolutionTakesOnlyAbsoluteEntriesWithAnExecuteBit) {
    ASSERT_TRUE(m_dir->write_file("plain/codex", "#!/bin/sh\n", 0644));
    ASSERT_TRUE(m_dir->write_file("rel/codex", "#!/bin/sh\n", 0755));
    m_env.set("PATH", (m_dir->path() / "plain").string() + ":rel:" + bin().string());
    ::chdir(m_dir->path().c_str());
    EXPECT_EQ(resolve_executable("codex"), bin() / "codex");
    m_env.set("PATH", (m_dir->path() / "plain").string() + ":rel");
    EXPECT_FALSE(resolve_executable("codex"));
    EXPECT_EQ(resolve_executable((bin() / "claude").string()), bin() / "claude");
}

TEST_F(GateTest, CodexStandInPassesEveryStep) {
    set_mode("codex", "");
    auto path = assert_supported_version_binary("codex", "codex", m_root->path(), nullptr, "gpt-5.1-codex");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, bin() / "codex");
    EXPECT_EQ(calls("codex"), "--version\nexec --help\nfull-argv\nprobe\n");
    // No key for a script without an exec line: every call probes again.
    ASSERT_TRUE(assert_supported_version_binary("codex", "codex", m_root->path(), nullptr, "gpt-5.1-codex"));
}

TEST_F(GateTest, CodexRefusals) {
    const std::string refused = "TALIX couldn't confirm Codex runs isolated; use Provider sign-in for now";
    struct Case {
        const char* mode;
        std::string sentence;
        std::string line_start;
    };
    const Case cases[] = {
        {"old-version", "Update Codex to use it with TALIX Core", "TALIX isolation probe refused codex: version floor\n"},
        {"missing-flag", refused, "TALIX isolation probe refused codex: --help flag --model\n"},
        {"leaky", refused,
         "TALIX isolation probe refused codex: model_ok=true tools_ok=true instruction_ok=false "
         "leaked_instruction_sources=[\"home/AGENTS.md\"] skill_ok=true"},
        {"tool-calling", refused, "TALIX isolation probe refused codex: model_ok=true tools_ok=false instruction_ok=true"},
        {"wrong-model", refused, "TALIX isolation probe refused codex: model_ok=false tools_ok=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        set_mode("codex", c.mode);
        ::testing::internal::CaptureStderr();
        auto path = assert_supported_version_binary("codex", "codex", m_root->path(), nullptr, "gpt-5.1-codex");
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), c.sentence);
        EXPECT_TRUE(err.starts_with(c.line_start)) << err;
    }
    set_mode("codex", "");
    auto missing = assert_supported_version_binary("codex", "no-such-codex", m_root->path(), nullptr, "m");
    EXPECT_EQ(missing.error(), refused);
}

TEST_F(GateTest, ClaudeStandInPassesAndOldOnesAreRefused) {
    set_mode("claude", "");
    auto path = assert_supported_version_binary("claude-code", "claude", m_root->path(), nullptr, "claude-sonnet-4-5[1m]");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(calls("claude"), "--version\n--help\nfull-argv\nprobe\n");
    set_mode("claude", "old-version");
    auto old = assert_supported_version_binary("claude-code", "claude", m_root->path(), nullptr, "claude-sonnet-4-5");
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "Update Claude Code to use it with TALIX Core");
}

// A slow machine's tool is not a tool that leaks: its help may come after
// the seconds an idle machine needs, and its request after more. It passes,
// and the probe's run ends once the request is captured instead of waiting
// out a tool that stays after the 400 answer (the stand-in stops staying
// and says so well within the run's limit).
TEST_F(GateTest, ASlowToolPassesAndItsProbeRunEndsWithTheCapture) {
    for (const char* mode : {"slow-help", "slow-request"}) {
        SCOPED_TRACE(mode);
        set_mode("claude", mode);
        auto path = assert_supported_version_binary("claude-code", "claude", m_root->path(), nullptr, "claude-sonnet-4-5");
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(calls("claude"), "--version\n--help\nfull-argv\nprobe\n");
    }
}

TEST_F(GateTest, GuardStopsTheGate) {
    set_mode("codex", "");
    auto stopped = assert_supported_version_binary("codex", "codex", m_root->path(),
                                                   [] { return Result<void>(fail("Active account changed during runtime verification")); },
                                                   "m");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Active account changed during runtime verification");
    EXPECT_EQ(calls("codex"), "");
}

// A wrapper whose exec line names the real program gets a probe key: the
// second check of the same installation and model skips the probe, and a
// broken probe list refuses the installation after a probe that passed.
TEST_F(GateTest, ProbeKeySkipsRepeatedProbesAndABrokenListRefuses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto text = test::read_text_file(fs::path(TALIX_STANDINS) / "codex");
    ASSERT_TRUE(text);
    auto real = m_dir->write_file("real/codex", *text, 0755);
    ASSERT_TRUE(real);
    ASSERT_TRUE(m_dir->write_file("bin/codex", "#!/bin/sh\nexec " + real->string() + " \"$@\"\n", 0755));
    const auto real_calls = [&] { return test::read_text_file(real->string() + ".calls").value_or(""); };

    auto first = assert_supported_version_binary("codex", "codex", m_root->path(), nullptr, "gpt-5.1-codex");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(real_calls(), "--version\nexec --help\nfull-argv\nprobe\n");
    auto again = assert_supported_version_binary("codex", "codex", m_root->path(), nullptr, "gpt-5.1-codex");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(real_calls(), "--version\nexec --help\nfull-argv\nprobe\n--version\n");

    // The lock stays broken for the life of the process: a child of its own,
    // which leaves through _Exit and removes the folders itself.
    EXPECT_EXIT(
        {
            int code = 0;
            {
                auto guard = isolation_probes_lock().lock("probe cache lock");
                if (guard) guard->poison();
                else code = 10;
            }
            auto refused = assert_supported_version_binary("codex", "codex", m_root->path(), nullptr, "gpt-5.1-codex");
            if (refused || refused.error() != isolation_refusal("codex")) code = 11;
            m_root.reset();
            m_dir->remove();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "TALIX isolation probe refused codex: probe cache lock\n");
}

// The real tools, signed out and offline: every proxied request goes to a
// dead port, and under the probe flags each sends its one request to the
// loopback listener with the model, no tools and none of the planted
// canaries (the probe checks all three before the gate passes).
TEST_F(GateTest, PinnedToolsPassTheFloorAndTheIsolationProbe) {
    struct Case {
        const char* runtime;
        fs::path folder;
        const char* program;
        const char* model;
    };
    const Case cases[] = {
        {"codex", std::string_view(TALIX_CODEX_CLI).empty() ? fs::path() : fs::path(TALIX_CODEX_CLI) / ".bin", "codex",
         "gpt-5.1-codex"},
        {"claude-code", fs::path(TALIX_CLAUDE_CLI), "claude", "claude-sonnet-4-5"},
    };
    m_env.set("HOME", m_dir->path().string());
    test::point_proxies_at_a_dead_port(m_env);
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime);
        if (c.folder.empty() || !fs::exists(c.folder / c.program)) continue;
        ++ran;
        m_env.set("PATH", c.folder.string() + ":/usr/bin:/bin");
        auto path = assert_supported_version_binary(c.runtime, c.program, m_root->path(), nullptr, c.model);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, c.folder / c.program);
    }
    if (ran == 0) GTEST_SKIP() << "the pinned tools are not installed";
}

}  // namespace version_gate_test
}  // namespace talix::ruvek::runtime_provider
