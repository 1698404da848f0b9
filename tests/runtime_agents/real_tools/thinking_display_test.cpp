// The thinking-display probe against the real, pinned Claude Code and
// against scripts: one that names the flag without "summarized", one that
// hangs (stopped at the 10-second deadline with its whole group), one that
// cannot start; and the 600-second cache on an injected clock.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "runtime_agents/runner/thinking_display.h"
#include "support/temp_dir.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::runtime_agents::runner {
namespace thinking_display_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Alive and not a zombie (an orphan the system has not reaped yet is dead).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return false;
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

class ThinkingDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("thinking-display");
        ASSERT_TRUE(dir) << dir.error();
        m_dir = std::move(*dir);
    }

    // A script that counts its runs in "<name>.runs" and then does `body`.
    std::string script(const std::string& name, const std::string& body) {
        const fs::path path = m_dir->path() / name;
        std::ofstream(path) << "#!/bin/sh\necho run >> '" << path.string() << ".runs'\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    int runs(const std::string& path) {
        std::ifstream in(path + ".runs");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    std::optional<test::TempDir> m_dir;
};

TEST_F(ThinkingDisplay, TheRealClaudeCodeSupportsIt) {
    const fs::path claude = fs::path(TALIX_CLAUDE_CLI) / "claude";
    if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(claude)) GTEST_SKIP() << "the pinned Claude Code is not installed";
    ThinkingDisplayProbe probe;
    // Its answer to the probe names the flag and its "summarized" choice.
    EXPECT_TRUE(probe.supported(claude.string(), std::nullopt, (m_dir->path()).string()));
}

TEST_F(ThinkingDisplay, OutputDecidesAndFailuresMeanNotSupported) {
    struct Case {
        const char* name;
        std::string body;
        bool supported;
    };
    const std::vector<Case> cases = {
        {"names both on standard error", "echo \"error: option '--thinking-display' choices: summarized, omitted\" >&2; exit 1", true},
        {"names both on standard output", "echo '--thinking-display <summarized>'", true},
        {"without summarized", "echo \"unknown option '--thinking-display'\" >&2; exit 1", false},
        {"version only", "echo '2.1.0 (Claude Code)'", false},
        {"not UTF-8", "printf '\\377 --thinking-display summarized'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThinkingDisplayProbe probe;
        EXPECT_EQ(probe.supported(script(std::string("claude-") + std::to_string(&c - cases.data()), c.body), std::nullopt,
                                  std::nullopt),
                  c.supported);
    }
    ThinkingDisplayProbe probe;
    EXPECT_FALSE(probe.supported((m_dir->path() / "missing").string(), std::nullopt, std::nullopt));
}

TEST_F(ThinkingDisplay, PathAndHomeReachTheProbe) {
    const std::string tool = script("claude-env", "echo \"--thinking-display summarized $HOME $PATH\" > \"$0.env\"; cat \"$0.env\"");
    ThinkingDisplayProbe probe;
    EXPECT_TRUE(probe.supported(tool, std::string("/usr/bin:/bin"), std::string("/home/phone")));
    std::ifstream in(tool + ".env");
    std::string seen;
    std::getline(in, seen);
    EXPECT_EQ(seen, "--thinking-display summarized /home/phone /usr/bin:/bin");
}

TEST_F(ThinkingDisplay, AHangingProbeIsStoppedAtTheDeadlineWithItsGroup) {
    const fs::path pids = m_dir->path() / "pids";
    const std::string tool = script("claude-hang", "echo $$ > '" + pids.string() + "'\nsleep 600 &\necho $! >> '" +
                                                       pids.string() + "'\nwait");
    ThinkingDisplayProbe probe;  // the production deadline of 10 seconds
    EXPECT_FALSE(probe.supported(tool, std::nullopt, std::nullopt));
    std::ifstream in(pids);
    int count = 0;
    for (std::string pid; std::getline(in, pid); ++count) {
        SCOPED_TRACE(pid);
        // SIGKILL is delivered at once but a process takes a moment to go:
        // wait (bounded) for it rather than look once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (running(std::stoi(pid)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(running(std::stoi(pid))) << "a process of the probe's group is still alive";
    }
    EXPECT_EQ(count, 2);
}

TEST_F(ThinkingDisplay, AnAnswerIsReusedFor600Seconds) {
    auto now = std::chrono::steady_clock::now();
    ThinkingDisplayProbe probe([&now] { return now; });
    const std::string tool = script("claude-cached", "echo \"--thinking-display\" >&2");
    EXPECT_FALSE(probe.supported(tool, std::nullopt, std::nullopt));
    EXPECT_EQ(runs(tool), 1);
    now += 599s;
    EXPECT_FALSE(probe.supported(tool, std::nullopt, std::nullopt));
    EXPECT_EQ(runs(tool), 1) << "a second call within 600 seconds started the program again";
    // The same path written differently is the same entry.
    EXPECT_FALSE(probe.supported(fs::path(tool).parent_path().string() + "/./" + fs::path(tool).filename().string(),
                                 std::nullopt, std::nullopt));
    EXPECT_EQ(runs(tool), 1);
    now += 1s;
    EXPECT_FALSE(probe.supported(tool, std::nullopt, std::nullopt));
    EXPECT_EQ(runs(tool), 2);
}

}  // namespace thinking_display_test
}  // namespace talix::runtime_agents::runner
