// The runtime-agent environment: the host label rules, the once-cell, the
// parallel probe with its 60-second cache on an injected monotonic clock, and
// the production probes against the real pinned tools and scripted ones on
// PATH.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "runtime_agents/environment.h"
#include "support/scoped_env.h"
#include "support/thread_limit.h"
#include "support/temp_dir.h"

namespace talix::runtime_agents {
namespace environment_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_executable(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all);
}

class RuntimeEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("runtime-env");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }

    // An environment whose probe counts its calls and answers from `answers`,
    // on a clock the test moves.
    std::shared_ptr<RuntimeAgentsEnv> counted_env() {
        auto env = RuntimeAgentsEnv::make(m_dir->path(), "box");
        env->monotonic_now = [this] { return m_now; };
        env->probe_runtime = [this](std::string_view id) -> std::optional<std::pair<bool, bool>> {
            ++m_probes;
            if (id == "claude") return std::pair(true, true);
            if (id == "codex") throw std::runtime_error("probe failed");
            if (id == "grok") return std::pair(false, true);
            return std::nullopt;
        };
        return env;
    }

    std::optional<talix::test::TempDir> m_dir;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1000)};
    std::atomic<int> m_probes{0};
};

TEST_F(RuntimeEnvironmentTest, HostLabelTakesTheFirstPresentCandidateCutAtItsFirstDot) {
    const fs::path file = m_dir->path() / "hostname";
    const fs::path missing = m_dir->path() / "missing";
    std::ofstream(file) << "box.example\n";
    struct Case {
        std::string label;
        std::optional<std::string> computername;
        std::optional<std::string> hostname;
        fs::path file;
        std::string expected;
    };
    const Case cases[] = {
        {"blank COMPUTERNAME goes to the file", "  ", std::nullopt, file, "box"},
        {"nothing at all", std::nullopt, std::nullopt, missing, "Desktop"},
        {"HOSTNAME when COMPUTERNAME is unset", std::nullopt, "desk-1", file, "desk-1"},
        {"empty COMPUTERNAME skips HOSTNAME", "", "desk-1", file, "box"},
        {"empty COMPUTERNAME, no file", "", "desk-1", missing, "Desktop"},
        {"COMPUTERNAME not UTF-8 falls to HOSTNAME", "\xff\xfe", "desk-1", file, "desk-1"},
        {"COMPUTERNAME wins", " laptop.local ", "desk-1", file, "laptop"},
        {"leading dot gives an empty label", ".hidden", std::nullopt, file, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(host_label_from(c.computername, c.hostname, c.file), c.expected);
    }
}

TEST_F(RuntimeEnvironmentTest, ProductionIsOneSharedInstance) {
    std::vector<std::shared_ptr<RuntimeAgentsEnv>> seen(8);
    std::vector<std::thread> racers;
    for (auto& slot : seen)
        racers.emplace_back([&slot] {
            auto env = RuntimeAgentsEnv::production();
            if (env) slot = *env;
        });
    for (auto& racer : racers) racer.join();
    ASSERT_TRUE(seen[0]);
    for (const auto& env : seen) EXPECT_EQ(env, seen[0]);
    EXPECT_EQ(seen[0]->turn_time_limit, 1800s);
    EXPECT_FALSE(seen[0]->path_override);
    EXPECT_FALSE(seen[0]->set_home);
    EXPECT_EQ(seen[0]->agents_root(), seen[0]->home / "TALIX OS" / "Agents");
}

TEST_F(RuntimeEnvironmentTest, ProbesRunInParallelAndAreCachedForSixtySeconds) {
    auto env = counted_env();
    const std::vector<ProbeResult> expected = {
        {"claude", true, true}, {"codex", false, false}, {"grok", false, false}};
    EXPECT_EQ(env->probe_runtimes(), expected);  // a throwing probe counts as not installed
    EXPECT_EQ(m_probes.load(), 3);
    m_now += 59s;
    EXPECT_EQ(env->probe_runtimes(), expected);
    EXPECT_EQ(m_probes.load(), 3);
    m_now += 1s;
    EXPECT_EQ(env->probe_runtimes(), expected);
    EXPECT_EQ(m_probes.load(), 6);
    m_now += 10s;
    (void)env->probe_runtimes();
    EXPECT_EQ(m_probes.load(), 6);
    env->forget_probe_cache();
    (void)env->probe_runtimes();
    EXPECT_EQ(m_probes.load(), 9);

    // A poisoned cache lock: every call probes and nothing is kept.
    env->probe_cache().lock("x")->poison();
    (void)env->probe_runtimes();
    (void)env->probe_runtimes();
    env->forget_probe_cache();
    EXPECT_EQ(m_probes.load(), 15);
}

// With no thread to spare, each probe runs on the calling thread instead.
TEST_F(RuntimeEnvironmentTest, AProbeWhoseThreadCannotStartRunsOnTheCaller) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the address-space limit cannot be set under the sanitizers";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto probe_without_threads = [this] {
        auto env = counted_env();
        if (!talix::test::forbid_new_threads()) _exit(3);
        const auto results = env->probe_runtimes();
        const std::vector<ProbeResult> expected = {
            {"claude", true, true}, {"codex", false, false}, {"grok", false, false}};
        _exit(results == expected && m_probes.load() == 3 ? 0 : 1);
    };
    EXPECT_EXIT(probe_without_threads(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeEnvironmentTest, ProbesTheToolsFoundOnPath) {
    talix::test::ScopedEnv env_vars;
    const fs::path bin = m_dir->path() / "bin";
    fs::create_directories(bin);
    env_vars.set("HOME", m_dir->path().string());
    env_vars.set("PATH", bin.string());
    env_vars.unset("TALIX_VELMARR_CLAUDE_BIN");
    env_vars.unset("TALIX_VELMARR_CODEX_BIN");
    env_vars.unset("TALIX_GROK_BIN");
    auto env = RuntimeAgentsEnv::make(m_dir->path(), "box");

    const std::vector<ProbeResult> nothing = {{"claude", false, false}, {"codex", false, false}, {"grok", false, false}};
    EXPECT_EQ(env->probe_runtimes(), nothing);

    // A status command that fails is installed but signed out; one that
    // succeeds is ready.
    write_executable(bin / "claude", "[ \"$1 $2\" = 'auth status' ] && exit 1\nexit 2\n");
    write_executable(bin / "codex", "[ \"$1 $2\" = 'login status' ] && exit 0\nexit 2\n");
    env->forget_probe_cache();
    const std::vector<ProbeResult> found = {{"claude", true, false}, {"codex", true, true}, {"grok", false, false}};
    EXPECT_EQ(env->probe_runtimes(), found);
}

TEST_F(RuntimeEnvironmentTest, ProbesThePinnedTools) {
    const fs::path codex = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
    if (std::string_view(TALIX_CODEX_CLI).empty() || !fs::exists(codex))
        GTEST_SKIP() << "the pinned Codex tool is not installed; run scripts/setup";
    talix::test::ScopedEnv env_vars;
    const fs::path bin = m_dir->path() / "bin";
    fs::create_directories(bin);
    fs::create_directories(m_dir->path() / "codex-home");
    write_executable(bin / "codex", "exec node '" + codex.string() + "' \"$@\"\n");
    env_vars.set("HOME", m_dir->path().string());
    env_vars.set("CODEX_HOME", (m_dir->path() / "codex-home").string());
    env_vars.set("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
    env_vars.set("TALIX_VELMARR_CODEX_BIN", (bin / "codex").string());
    env_vars.unset("OPENAI_API_KEY");
    const fs::path claude = fs::path(TALIX_CLAUDE_CLI) / "claude";
    const bool have_claude = !std::string_view(TALIX_CLAUDE_CLI).empty() && fs::exists(claude);
    if (have_claude)
        env_vars.set("TALIX_VELMARR_CLAUDE_BIN", claude.string());
    else
        env_vars.unset("TALIX_VELMARR_CLAUDE_BIN");
    env_vars.unset("ANTHROPIC_API_KEY");
    auto env = RuntimeAgentsEnv::make(m_dir->path(), "box");
    const auto results = env->probe_runtimes();
    ASSERT_EQ(results.size(), 3u);
    // Neither tool holds a sign-in here: installed, not ready.
    EXPECT_EQ(results[1], (ProbeResult{"codex", true, false}));
    if (have_claude) {
        EXPECT_EQ(results[0], (ProbeResult{"claude", true, false}));
    }
    EXPECT_EQ(results[2].runtime_id, "grok");
}

}  // namespace environment_test
}  // namespace talix::runtime_agents
