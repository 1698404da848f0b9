// The Claude Code and Grok CLI usage probes against stand-in programs and a
// Grok CLI log written by the test.
#include "velmarr/backends/usage_probes.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/ids.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::velmarr {
namespace usage_probes_test {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

TEST(ClaudeUsage, WeekLinesOfTheReport) {
    const std::string report =
        "Current session: 3% used\n"
        "Current week (all models): 42% used \u00b7 resets  Jan 5, 9am (Europe/Berlin)  \n"
        "Current week (Fable): 7% used\u00b7resets Jan 6\n"
        "Current week (Opus): 9% used \u00b7 resets Jan 6\n"
        "Current week (all models): 150% used \u00b7 resets later\n"
        "Current week (Fable): 300% used \u00b7 resets never\n";
    auto rows = parse_claude_usage_report(report);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(usage_json(rows[0]).dump(),
              R"J({"runtime":"claude-code","usedPercent":42,"remainingPercent":58,"windowLabel":"Weekly all models","resetsAtLabel":"Jan 5, 9am (Europe/Berlin)"})J");
    EXPECT_EQ(usage_json(rows[1]).dump(),
              R"({"runtime":"claude-code","modelId":"claude-fable-5","usedPercent":7,"remainingPercent":93,"windowLabel":"Weekly Fable","resetsAtLabel":"Jan 6"})");
    EXPECT_EQ(rows[2].used_percent, 100);
    EXPECT_TRUE(parse_claude_usage_report("nothing").empty());
}

TEST(GrokUsage, BillingRecordsAndTimes) {
    EXPECT_EQ(parse_rfc3339("2026-01-05T10:00:00+02:00"), parse_rfc3339("2026-01-05T08:00:00Z"));
    EXPECT_TRUE(parse_rfc3339("2026-01-05T08:00:00.123456789Z").has_value());
    for (const char* bad : {"2026-01-05 08:00", "2026-13-05T08:00:00Z", "2026-01-05T08:00:00", "x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_rfc3339(bad).has_value());
    }
    const std::string tail =
        "partial line billing: fetched credits config\n"
        R"({"ts":"2026-01-05T08:00:00Z","msg":"billing: fetched credits config","ctx":{"config":{"creditUsagePercent":10}}})"
        "\r\n"
        R"({"ts":"not a time","msg":"billing: fetched credits config"})"
        "\n"
        R"({"ts":"2026-01-05T09:00:00Z","msg":"other"})"
        "\n";
    auto newest = newest_grok_billing_record(tail);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->first, *parse_rfc3339("2026-01-05T08:00:00Z"));

    struct Case {
        std::string name;
        std::string ctx;
        std::string row;
    };
    const std::vector<Case> cases = {
        {"weekly tier", R"({"subscriptionTier":" SuperGrok ","config":{"creditUsagePercent":37.5,"currentPeriod":{"type":"PERIOD_WEEKLY","end":"2026-01-12T00:00:00+01:00"}}})",
         R"({"runtime":"grok-cli","usedPercent":38,"remainingPercent":62,"windowLabel":"Weekly SuperGrok","resetsAt":1768172400})"},
        {"blank tier, billing end", R"({"subscriptionTier":"  ","config":{"currentPeriod":{"type":"MONTHLY"},"billingPeriodEnd":"1969-12-31T23:59:59Z"}})",
         R"({"runtime":"grok-cli","usedPercent":0,"remainingPercent":100,"windowLabel":"Grok","resetsAt":0})"},
        {"end present but unusable", R"({"config":{"creditUsagePercent":120,"currentPeriod":{"type":"WEEKLY","end":5},"billingPeriodEnd":"2026-01-12T00:00:00Z"}})",
         R"({"runtime":"grok-cli","usedPercent":100,"remainingPercent":0,"windowLabel":"Weekly Grok"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = grok_usage_from_billing_record(json::Value::parse(R"({"ctx":)" + c.ctx + "}"));
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(usage_json(*row).dump(), c.row);
    }
    EXPECT_FALSE(grok_usage_from_billing_record(json::Value::parse(R"({"ctx":{}})")).has_value());
}

class UsageProbes : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("velmarr-usage-probes");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        fs::create_directories(home() / ".grok/logs");
        fs::create_directories(m_dir->path() / "bin");
        m_env.set("HOME", home().string());
        m_env.set("PATH", (m_dir->path() / "bin").string() + ":/usr/bin:/bin");
        for (const char* name : {"TALIX_VELMARR_CLAUDE_BIN", "TALIX_GROK_BIN"}) m_env.unset(name);
    }
    fs::path home() const { return m_dir->path() / "home"; }
    fs::path log() const { return home() / ".grok/logs/unified.jsonl"; }
    void tool(const std::string& name, const std::string& body) {
        const fs::path path = m_dir->path() / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    static std::string record(Clock::time_point when, double used) {
        return fmt::format(
            R"({{"ts":"{}","msg":"billing: fetched credits config","ctx":{{"subscriptionTier":"Plus","config":{{"creditUsagePercent":{}}}}}}})",
            talix::rfc3339_from(when), used);
    }
    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
};

TEST_F(UsageProbes, ClaudeReportFromAStandIn) {
    EXPECT_EQ(probe_claude_usage().error(), "Claude Code CLI is not installed or not on PATH.");
    tool("claude",
         "[ \"$*\" = '-p /usage --output-format json --tools  --no-session-persistence' ] || exit 7\n"
         "printf '%s\\n' '{\"type\":\"result\",\"result\":\"Current week (all models): 5% used \xc2\xb7 resets Mon\"}'");
    auto rows = probe_claude_usage();
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].remaining_percent, 95);
    tool("claude", "echo '{\"type\":\"result\"}'");
    EXPECT_TRUE(probe_claude_usage()->empty());
    tool("claude", "echo '{\"result\":\"Current week (Fable): 1% used \xc2\xb7 resets x\"}'; exit 1");
    EXPECT_EQ(probe_claude_usage().error(), "Claude Code did not return a usage report.");
    tool("claude", "echo 'not json'");
    EXPECT_TRUE(probe_claude_usage().error().starts_with("Claude usage report was not valid JSON: "));
}

TEST_F(UsageProbes, GrokFromItsLog) {
    // A record 30 seconds old answers without starting the tool.
    std::ofstream(log()) << record(Clock::now() - std::chrono::seconds(30), 37.5) << "\n";
    auto rows = probe_grok_usage();
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ((*rows)[0].used_percent, 38);
    EXPECT_EQ((*rows)[0].window_label, "Plus");

    // An old record and no program: not installed, not the old row.
    std::ofstream(log()) << record(Clock::now() - std::chrono::minutes(10), 50) << "\n";
    EXPECT_EQ(probe_grok_usage().error(), "Grok CLI is not installed or not on PATH.");

    // The started tool writes a new record.
    tool("grok", fmt::format("[ \"$1\" = --no-alt-screen ] || exit 7\nprintf '%s\\n' '{}' >> '{}'\nexec /bin/sleep 60",
                             record(Clock::now() + std::chrono::seconds(5), 12), log().string()));
    rows = probe_grok_usage();
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ((*rows)[0].used_percent, 12);

    // A record only before the last 512 KiB is not found; a silent tool then
    // leaves nothing to report.
    {
        std::ofstream out(log());
        out << record(Clock::now() - std::chrono::minutes(10), 50) << "\n" << std::string(524288, 'x') << "\n";
    }
    tool("grok", "exec /bin/sleep 60");
    EXPECT_EQ(probe_grok_usage().error(), "Grok CLI did not record its weekly usage.");
}

}  // namespace usage_probes_test
}  // namespace talix::velmarr
