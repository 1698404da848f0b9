// Usage rows: merging, the shared snapshot, remaining quota, Codex windows,
// and the Codex probe against a stand-in app server written by the test.
#include "velmarr/backends/usage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::velmarr {
namespace usage_test {

namespace fs = std::filesystem;

ModelUsage row(std::string runtime, std::optional<std::string> model, std::uint8_t remaining,
               std::string label = "w") {
    return ModelUsage{std::move(runtime), std::move(model), static_cast<std::uint8_t>(100 - remaining), remaining,
                      std::move(label), std::nullopt, std::nullopt};
}

TEST(UsageRows, MergeSnapshotAndRemaining) {
    std::vector<ModelUsage> rows = {row("codex", std::nullopt, 1, "A"), row("claude-code", std::nullopt, 2, "B")};
    merge_usage_rows(rows, {row("codex", std::nullopt, 3, "A'"), row("codex", std::nullopt, 4, "A''")});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].window_label, "B");
    EXPECT_EQ(rows[1].window_label, "A''");

    const json::Value snapshot = json::Value::parse(R"({"runtimes":{
      "Claude":{"windows":[
        {"freshness":"fresh","remaining_percent":30,"scope":"general","label":"5h","resets_at":12.9},
        {"freshness":"fresh","remaining_percent":12,"scope":"general","label":"7d","resets_at":-5},
        {"freshness":"fresh","remaining_percent":40,"scope":"model","label":"7d Fable","resets_at":null},
        {"freshness":"stale","remaining_percent":1,"scope":"general","label":"old"},
        {"freshness":"fresh","remaining_percent":2,"scope":"model","label":"7d Opus"}]},
      "Codex":{"windows":[
        {"freshness":"fresh","remaining_percent":42.5,"scope":"general"},
        {"freshness":"fresh","remaining_percent":5,"scope":"model","label":"7d Fable"}]},
      "Other":{"windows":[{"freshness":"fresh","remaining_percent":1,"scope":"general"}]}}})");
    std::vector<ModelUsage> merged;
    merge_usage_rows(merged, usage_from_shared_snapshot(snapshot));
    EXPECT_EQ(usage_list_json(merged).dump(),
              R"([{"runtime":"claude-code","modelId":"claude-fable-5","usedPercent":60,"remainingPercent":40,"windowLabel":"7d Fable"},)"
              R"({"runtime":"claude-code","usedPercent":88,"remainingPercent":12,"windowLabel":"7d","resetsAt":0},)"
              R"({"runtime":"codex","usedPercent":58,"remainingPercent":43,"windowLabel":"Usage"}])");

    struct Clamp {
        double x;
        int remaining;
        int used;
    };
    for (const Clamp& c : std::vector<Clamp>{{42.5, 43, 58}, {120, 100, 0}, {-3, 0, 100}}) {
        SCOPED_TRACE(c.x);
        json::Value one = {{"runtimes", {{"Codex", {{"windows", {{{"freshness", "fresh"}, {"remaining_percent", c.x},
                                                                   {"scope", "general"}}}}}}}}};
        auto rows_of = usage_from_shared_snapshot(one);
        ASSERT_EQ(rows_of.size(), 1u);
        EXPECT_EQ(rows_of[0].remaining_percent, c.remaining);
        EXPECT_EQ(rows_of[0].used_percent, c.used);
    }
    EXPECT_TRUE(usage_from_shared_snapshot(json::Value::parse("[1]")).empty());

    EXPECT_EQ(usage_remaining_for_runtime({row("claude-code", std::nullopt, 30), row("claude-code", std::nullopt, 50),
                                           row("claude-code", "claude-fable-5", 10)},
                                          RuntimeKind::ClaudeCode),
              30);
    EXPECT_EQ(usage_remaining_for_runtime({row("claude-code", "claude-fable-5", 10), row("claude-code", "x", 40)},
                                          RuntimeKind::ClaudeCode),
              10);
    EXPECT_EQ(usage_remaining_for_runtime({}, RuntimeKind::Codex), std::nullopt);
    EXPECT_EQ(usage_remaining_for_model({row("claude-code", "claude-fable-5", 15), row("claude-code", std::nullopt, 40)},
                                        "claude-fable-5"),
              15);
    EXPECT_EQ(usage_remaining_for_model({row("claude-code", std::nullopt, 40)}, "claude-fable-5"), 40);
    EXPECT_EQ(usage_remaining_for_model({row("claude-code", "claude-fable-5", 60)}, "claude-fable-5"), 60);
    EXPECT_EQ(usage_remaining_for_model({}, "claude-fable-5"), std::nullopt);
    EXPECT_EQ(quota_lines({row("codex", std::nullopt, 7)}, std::string("extra")),
              (std::vector<std::string>{"Claude Code: NOT REPORTED", "Codex: 7% remaining", "Grok CLI: NOT REPORTED",
                                        "extra"}));
}

TEST(UsageRows, CodexWindows) {
    struct Label {
        std::optional<std::uint64_t> minutes;
        std::string label;
    };
    for (const Label& l : std::vector<Label>{{29, "0-hour"}, {90, "2-hour"}, {300, "5-hour"}, {360, "6-hour"},
                                             {361, "361-minute"}, {720, "720-minute"}, {1440, "1-day"},
                                             {2160, "2-day"}, {8640, "Weekly"}, {std::nullopt, "Current allowance"}}) {
        SCOPED_TRACE(l.label);
        EXPECT_EQ(codex_window_label(l.minutes), l.label);
    }
    struct Answer {
        std::string name;
        std::string json;
        std::string rows;
    };
    const std::vector<Answer> answers = {
        {"equal, later wins",
         R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":40,"windowDurationMins":300},"secondary":{"usedPercent":40,"windowDurationMins":10080,"resetsAt":1800000000}}}})",
         R"([{"runtime":"codex","usedPercent":40,"remainingPercent":60,"windowLabel":"Weekly","resetsAt":1800000000}])"},
        {"most used",
         R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":75,"windowDurationMins":300,"resetsAt":1.5},"secondary":{"usedPercent":20}}}})",
         R"([{"runtime":"codex","usedPercent":75,"remainingPercent":25,"windowLabel":"5-hour"}])"},
        {"fractional", R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":12.5},"secondary":{"usedPercent":12.5}}}})", "[]"},
        {"over 100", R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":150},"secondary":null}}})",
         R"([{"runtime":"codex","usedPercent":100,"remainingPercent":0,"windowLabel":"Current allowance"}])"},
        {"error answer", R"({"id":2,"error":{"code":-32600,"message":"not signed in"}})", "[]"},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(usage_list_json(codex_usage_from_answer(json::Value::parse(a.json))).dump(), a.rows);
    }
}

class CodexProbe : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("velmarr-codex-usage");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("HOME", m_dir->path().string());
        m_env.set("PATH", "/usr/bin:/bin");
        m_env.unset("NVM_SYMLINK");
    }
    std::string server(const std::string& body) {
        const fs::path path = m_dir->path() / "codex";
        std::ofstream(path) << "#!/bin/sh\n[ \"$1 $2\" = 'app-server --stdio' ] || exit 9\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        m_env.set("TALIX_VELMARR_CODEX_BIN", path.string());
        return path.string();
    }
    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
};

TEST_F(CodexProbe, HandshakeOnceThenTheRateLimits) {
    const std::string program = server(
        "log=\"$0.requests\"\n"
        "echo 'Codex app server starting'\n"
        "read line; printf '%s\\n' \"$line\" >> \"$log\"\n"
        "echo '{\"jsonrpc\":\"2.0\",\"method\":\"notice\",\"params\":{}}'\n"
        "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\n"
        "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\n"
        "read line; printf '%s\\n' \"$line\" >> \"$log\"\n"
        "read line; printf '%s\\n' \"$line\" >> \"$log\"\n"
        "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":30,"
        "\"windowDurationMins\":300,\"resetsAt\":1800000000}}}}'\n"
        "while read line; do printf '%s\\n' \"$line\" >> \"$log\"; done");
    auto rows = probe_codex_usage();
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(usage_list_json(*rows).dump(),
              R"([{"runtime":"codex","usedPercent":30,"remainingPercent":70,"windowLabel":"5-hour","resetsAt":1800000000}])");
    EXPECT_EQ(*files::read_file(program + ".requests"),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"talix-os","title":"TALIX OS","version":"0.2.50"}}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
              "\n"
              R"({"id":2,"jsonrpc":"2.0","method":"account/rateLimits/read","params":{}})"
              "\n");
}

TEST_F(CodexProbe, SilentOrMissingServer) {
    m_env.unset("TALIX_VELMARR_CODEX_BIN");
    EXPECT_EQ(probe_codex_usage().error(), "Codex CLI is not installed or not on PATH.");
    server("read line; exit 0");
    EXPECT_EQ(probe_codex_usage().error(), "Codex usage probe timed out.") << "output closed before an answer";
    server("exec /bin/sleep 60");
    EXPECT_EQ(probe_codex_usage().error(), "Codex usage probe timed out.");
}

}  // namespace usage_test
}  // namespace talix::velmarr
