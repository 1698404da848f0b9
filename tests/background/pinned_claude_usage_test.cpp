// The usage collector against the pinned Claude Code itself, in a temporary
// HOME with an API key and no reachable service: the tool's own answer to
// "/usage" is what the probe has to read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "background/runtime_usage.h"
#include "base/json.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/temp_dir.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::runtime_usage {
namespace pinned_claude_usage_test {

namespace fs = std::filesystem;

constexpr double PINNED_NOW = 1800000000;

TEST(PinnedClaudeUsage, AnApiKeyAccountsCostSummaryIsNoAllowanceAndTheProbeBacksOff) {
    const fs::path folder(TALIX_CLAUDE_CLI);
    if (folder.empty() || !fs::exists(folder / "claude")) GTEST_SKIP() << "the pinned Claude Code is not installed";
    auto dir = test::TempDir::create("pinned-claude-usage");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    const fs::path home = dir->path() / "home";
    fs::create_directories(home);

    process::Command command("python3");
    command.arg("-c").arg(std::string(collector_program()));
    command.args({"--refresh", "--now"}).arg(json::Value(PINNED_NOW).dump());
    command.env("HOME", home.string());
    command.env("XDG_STATE_HOME", (dir->path() / "state").string());
    command.env("PATH", folder.string() + ":/usr/bin:/bin");
    command.env("IS_SANDBOX", "1");
    command.env("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
    // Nothing the tool might send leaves the machine.
    command.env("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
    command.env("HTTPS_PROXY", "http://127.0.0.1:9");
    command.env("HTTP_PROXY", "http://127.0.0.1:9");
    command.env("NO_PROXY", "");
    command.env("DISABLE_TELEMETRY", "1");
    command.env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    command.set_stdin(process::Stdio::null());
    process::CaptureLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto captured = process::run_captured(command, limits);
    ASSERT_TRUE(captured.has_value()) << captured.error();
    ASSERT_TRUE(captured->status.success()) << captured->stderr_bytes;
    auto report = check_report(captured->stdout_bytes);
    ASSERT_TRUE(report.has_value()) << report.error() << "\n" << captured->stdout_bytes;

    // Its "Usage: 0 input, 0 output, ..." line is a token count, not a window.
    const auto& claude = (*report)["runtimes"]["Claude"];
    EXPECT_TRUE(claude["windows"].empty()) << claude.dump();
    EXPECT_EQ(claude["availability"], "unknown");

    auto text = test::read_text_file(dir->path() / "state/talix-os/runtime-usage.json");
    ASSERT_TRUE(text.has_value());
    auto snapshot = json::parse_strict(*text);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ((*snapshot)["_refresh"]["Claude"]["failures"], 1);
    EXPECT_EQ((*snapshot)["_refresh"]["Claude"]["retry_after"], PINNED_NOW + 600);

    // The probe keeps no transcript, which the session index would otherwise
    // take for one of the user's conversations.
    std::vector<std::string> kept;
    if (fs::exists(home / ".claude/projects"))
        for (const auto& entry : fs::recursive_directory_iterator(home / ".claude/projects"))
            if (entry.is_regular_file()) kept.push_back(entry.path().string());
    EXPECT_TRUE(kept.empty()) << kept.front();
}

}  // namespace pinned_claude_usage_test
}  // namespace talix::runtime_usage
