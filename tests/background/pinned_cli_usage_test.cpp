// The usage collector against the pinned coding-agent tools themselves, in a
// temporary HOME with nothing reachable beyond loopback: Claude Code's own
// answer to "/usage", and the session files Codex writes from its model
// service's rate-limit headers.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "background/runtime_usage.h"
#include "base/json.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"
#include "support/pinned_clis.h"
#include "support/temp_dir.h"

namespace talix::runtime_usage {
namespace pinned_cli_usage_test {

namespace fs = std::filesystem;

constexpr double PINNED_NOW = 1800000000;

TEST(PinnedClaudeUsage, AnApiKeyAccountsCostSummaryIsNoAllowanceAndTheProbeBacksOff) {
    if (!test::pinned_cli_installed(true)) GTEST_SKIP() << "the pinned Claude Code is not installed";
    const fs::path folder(TALIX_CLAUDE_CLI);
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

// A turn of the pinned Codex against a loopback Responses API whose answer
// carries the rate-limit headers of the real service; the collector then
// reads the session file Codex wrote.
TEST(PinnedCodexUsage, TheRateLimitsCodexRecordsBecomeItsWindows) {
    const fs::path codex = test::pinned_cli(false);
    if (!test::pinned_cli_installed(false)) GTEST_SKIP() << "the pinned Codex is not installed";
    auto dir = test::TempDir::create("pinned-codex-usage");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    const fs::path home = dir->path() / "home";
    fs::create_directories(home / ".codex");
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t primary_reset = now + 3600;
    const std::int64_t secondary_reset = now + 86400;
    auto server = test::HttpServer::start_http([&](test::HttpExchange& exchange) {
        if (exchange.request().method != "POST" || exchange.request().path != "/v1/responses") {
            (void)exchange.respond({404, {{"Content-Type", "application/json"}}, "{}"});
            return;
        }
        const auto events = test::standins::responses_stream(
            json::Value::array({test::standins::responses_message("msg_usage", "ok")}));
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"},
                                          {"x-codex-primary-used-percent", "12.5"},
                                          {"x-codex-primary-window-minutes", "300"},
                                          {"x-codex-primary-reset-at", std::to_string(primary_reset)},
                                          {"x-codex-secondary-used-percent", "40"},
                                          {"x-codex-secondary-window-minutes", "10080"},
                                          {"x-codex-secondary-reset-at", std::to_string(secondary_reset)}}))
            return;
        for (const auto& event : events)
            if (!exchange.send_chunk(event)) return;
        (void)exchange.end_chunked();
    });
    ASSERT_TRUE(server) << server.error();
    auto written = dir->write_file("home/.codex/config.toml",
                                   "model_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\n"
                                   "base_url = \"" + (*server)->url("/v1") +
                                       "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n");
    ASSERT_TRUE(written.has_value()) << written.error();

    process::Command turn("node");
    turn.arg(codex.string()).args({"exec", "--skip-git-repo-check", "-m", "gpt-5", "say ok"});
    turn.env("HOME", home.string());
    turn.env("CODEX_HOME", (home / ".codex").string());
    turn.env("OPENAI_API_KEY", "sk-offline-test-key");
    turn.current_dir(home.string());
    turn.set_stdin(process::Stdio::null());
    process::CaptureLimits turn_limits;
    turn_limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto ran = process::run_captured(turn, turn_limits);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
    (*server)->stop();
    // The collector's clock stands just after the turn: Codex stamps the
    // windows when it records them, and on a loaded machine the turn can
    // take longer than the few seconds a window may lie in the future.
    const auto after_turn = static_cast<std::int64_t>(std::time(nullptr));

    process::Command command("python3");
    command.arg("-c").arg(std::string(collector_program()));
    command.args({"--refresh", "--now"}).arg(std::to_string(after_turn + 1));
    command.env("HOME", home.string());
    command.env("XDG_STATE_HOME", (dir->path() / "state").string());
    // No Claude, Grok or Cursor to probe: only what Codex wrote counts.
    command.env("PATH", "/usr/bin:/bin");
    command.set_stdin(process::Stdio::null());
    process::CaptureLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto captured = process::run_captured(command, limits);
    ASSERT_TRUE(captured.has_value()) << captured.error();
    ASSERT_TRUE(captured->status.success()) << captured->stderr_bytes;
    auto report = check_report(captured->stdout_bytes);
    ASSERT_TRUE(report.has_value()) << report.error() << "\n" << captured->stdout_bytes;
    const auto& runtime = (*report)["runtimes"]["Codex"];
    const auto& windows = runtime["windows"];
    ASSERT_EQ(windows.size(), 2u) << runtime.dump();
    EXPECT_EQ(windows[0]["label"], "300m");
    EXPECT_EQ(windows[0]["used_percent"], 12.5);
    EXPECT_EQ(windows[0]["resets_at"], static_cast<double>(primary_reset));
    EXPECT_EQ(windows[1]["label"], "7d");
    EXPECT_EQ(windows[1]["used_percent"], 40);
    EXPECT_EQ(windows[1]["resets_at"], static_cast<double>(secondary_reset));
    EXPECT_EQ(runtime["availability"], "available");
}

}  // namespace pinned_cli_usage_test
}  // namespace talix::runtime_usage
