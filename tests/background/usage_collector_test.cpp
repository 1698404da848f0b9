#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "background/runtime_usage.h"
#include "base/json.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace talix::runtime_usage {
namespace usage_collector_test {

namespace fs = std::filesystem;

// 2027-01-15T08:00:00Z; every run pins the collector's clock to it or later.
constexpr double NOW = 1800000000;

struct Outcome {
    process::ExitStatus status = process::ExitStatus::exited(0);
    std::string out;
    std::string err;
    json::Value report;
};

// The real collector under the system's python3 in a private home with its
// own state folder, and a bin folder ahead of the system's on PATH for
// stand-in tools.
class Collector : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("usage-collector");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        fs::create_directories(home() / "bin");
    }

    fs::path home() const { return m_dir->path() / "home"; }
    fs::path state() const { return m_dir->path() / "state" / "talix-os"; }

    void write(const fs::path& relative, const std::string& text, unsigned mode = 0600) {
        auto path = home() / relative;
        fs::create_directories(path.parent_path());
        auto written = m_dir->write_file(fs::relative(path, m_dir->path()).string(), text, mode);
        ASSERT_TRUE(written.has_value()) << written.error();
    }

    void tool(const std::string& name, const std::string& body) { write("bin/" + name, "#!/bin/sh\n" + body, 0700); }

    Outcome collect(std::vector<std::string> args, double now = NOW) {
        process::Command command("python3");
        command.arg("-c").arg(std::string(collector_program()));
        command.args(args);
        command.arg("--now").arg(json::Value(now).dump());
        command.env("HOME", home().string());
        command.env("XDG_STATE_HOME", (m_dir->path() / "state").string());
        command.env("PATH", (home() / "bin").string() + ":/usr/bin:/bin");
        for (const auto& [name, value] : m_env) command.env(name, value);
        command.set_stdin(process::Stdio::null());
        process::CaptureLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto captured = process::run_captured(command, limits);
        EXPECT_TRUE(captured.has_value());
        Outcome outcome;
        if (!captured) return outcome;
        outcome.status = captured->status;
        outcome.out = captured->stdout_bytes;
        outcome.err = captured->stderr_bytes;
        if (outcome.status.success()) {
            auto checked = check_report(outcome.out);
            EXPECT_TRUE(checked.has_value()) << outcome.out;
            if (checked) outcome.report = *checked;
        }
        return outcome;
    }

    Outcome normalise(const std::string& raw) {
        auto path = m_dir->write_file("raw.json", raw);
        EXPECT_TRUE(path.has_value());
        return collect({"--input", path->string()});
    }

    json::Value snapshot_file() {
        auto text = test::read_text_file(state() / "runtime-usage.json");
        EXPECT_TRUE(text.has_value());
        auto value = json::parse_strict(text ? *text : "");
        EXPECT_TRUE(value.has_value());
        return value ? *value : json::Value();
    }

    std::optional<test::TempDir> m_dir;
    std::vector<std::pair<std::string, std::string>> m_env;
};

std::string raw_row(std::string label, std::string used, double observed, std::string resets = "null",
                    std::string source = "fixture") {
    return R"({"label":")" + label + R"(","used_percent":)" + used + R"(,"observed_at":)" + json::Value(observed).dump() +
           R"(,"resets_at":)" + resets + R"(,"source":")" + source + R"(","window_minutes":300})";
}

TEST_F(Collector, NormalisationJudgesEachRuntimeByItsGeneralWindows) {
    struct Case {
        const char* name;
        std::string codex;  // the raw "Codex" member
        const char* availability;
        const char* freshness;
        json::Value reason;
        const char* window_freshness;  // of the first window, or null without one
    };
    const std::vector<Case> cases = {
        {"20 percent left", "[" + raw_row("5h", "80", NOW - 10) + "]", "constrained", "fresh", nullptr, "fresh"},
        {"21 percent left", "[" + raw_row("5h", "79", NOW - 10) + "]", "available", "fresh", nullptr, "fresh"},
        {"nothing left", "[" + raw_row("5h", "100", NOW) + "]", "exhausted", "fresh", nullptr, "fresh"},
        {"observed 901 s ago", "[" + raw_row("5h", "10", NOW - 901) + "]", "unknown", "stale", "stale_observation",
         "stale"},
        {"older than a day", "[" + raw_row("5h", "10", NOW - 86401) + "]", "unknown", "stale", "stale_observation",
         "unavailable"},
        {"observed 6 s ahead", "[" + raw_row("5h", "10", NOW + 6) + "]", "unknown", "stale", "stale_observation",
         "unavailable"},
        {"reset passed", "[" + raw_row("5h", "10", NOW - 10, json::Value(NOW).dump()) + "]", "unknown", "stale",
         "stale_observation", "unavailable"},
        {"model windows only", "[" + raw_row("7d Opus", "10", NOW) + "]", "unknown", "stale", "model_only_observation",
         "fresh"},
        {"used 101", "[" + raw_row("5h", "101", NOW) + "]", "unknown", "unknown", "invalid_window", nullptr},
        {"used true", "[" + raw_row("5h", "true", NOW) + "]", "unknown", "unknown", "invalid_window", nullptr},
        {"label of 41 characters", "[" + raw_row(std::string(41, 'x'), "1", NOW) + "]", "unknown", "unknown",
         "invalid_window", nullptr},
        {"unknown source", "[" + raw_row("5h", "1", NOW, "null", "elsewhere") + "]", "unknown", "unknown",
         "invalid_window", nullptr},
        {"a good and a bad window", "[" + raw_row("5h", "1", NOW) + "," + raw_row("7d", "-1", NOW) + "]", "unknown",
         "stale", "invalid_window", "fresh"},
        {"member not an array", raw_row("5h", "1", NOW), "unknown", "unknown", "invalid_window", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = normalise(R"({"Codex":)" + c.codex + "}");
        ASSERT_TRUE(outcome.status.success()) << outcome.err;
        const auto& codex = outcome.report["runtimes"]["Codex"];
        EXPECT_EQ(codex["availability"], c.availability);
        EXPECT_EQ(codex["freshness"], c.freshness);
        EXPECT_EQ(codex["reason"], c.reason);
        if (c.window_freshness == nullptr) {
            EXPECT_TRUE(codex["windows"].empty());
        } else {
            ASSERT_FALSE(codex["windows"].empty());
            EXPECT_EQ(codex["windows"][0]["freshness"], c.window_freshness);
        }
    }
}

TEST_F(Collector, WindowsCarryTheirDerivedFieldsInTheCollectorsOrder) {
    auto outcome = normalise(R"({"Claude":[)" + raw_row("7d Opus", "30", NOW - 10.5, json::Value(NOW - 1).dump()) +
                             "," + raw_row("5h", "25", NOW - 9.5) + "]}");
    ASSERT_TRUE(outcome.status.success()) << outcome.err;
    const auto& claude = outcome.report["runtimes"]["Claude"];
    EXPECT_EQ(claude["tightest_remaining_percent"], 75);
    const auto& model = claude["windows"][0];
    EXPECT_EQ(model["scope"], "model");
    EXPECT_EQ(model["remaining_percent"], 70);
    EXPECT_EQ(model["issue"], "reset_expired");
    // Ties round to the even neighbour: 10.5 -> 10, 9.5 -> 10.
    EXPECT_EQ(model["age_seconds"], 10);
    EXPECT_EQ(claude["windows"][1]["age_seconds"], 10);
    auto ordered = json::Ordered::parse(outcome.out);
    std::vector<std::string> keys;
    for (const auto& item : ordered["runtimes"]["Claude"]["windows"][0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"label", "used_percent", "observed_at", "resets_at", "source",
                                              "window_minutes", "remaining_percent", "freshness", "scope",
                                              "age_seconds", "issue"}));
    std::vector<std::string> names;
    for (const auto& item : ordered["runtimes"].items()) names.push_back(item.key());
    EXPECT_EQ(names, (std::vector<std::string>{"Claude", "Codex", "Grok", "Cursor"}));
}

TEST_F(Collector, WithoutASnapshotEveryRuntimeHasNoObservation) {
    auto outcome = collect({});
    ASSERT_TRUE(outcome.status.success()) << outcome.err;
    for (const char* name : {"Claude", "Codex", "Grok", "Cursor"}) {
        SCOPED_TRACE(name);
        const auto& entry = outcome.report["runtimes"][name];
        EXPECT_TRUE(entry["windows"].empty());
        EXPECT_EQ(entry["availability"], "unknown");
        EXPECT_EQ(entry["freshness"], "unknown");
        EXPECT_EQ(entry["reason"], std::string(name) == "Cursor" ? "cursor_usage_unavailable" : "no_observation");
    }
    // A plain reading writes nothing.
    EXPECT_FALSE(fs::exists(state()));
}

TEST_F(Collector, MergeKeepsStoredRowsNewerThanTheIncomingOnes) {
    const std::string stored = "[" + raw_row("5h", "10", NOW - 5) + "]";
    struct Case {
        const char* name;
        std::string observed;
        const char* used;  // "used_percent" of Codex's first window after the merge
    };
    for (const auto& c : {Case{"older incoming", "[" + raw_row("5h", "50", NOW - 6) + "]", "10"},
                          Case{"same time", "[" + raw_row("5h", "50", NOW - 5) + "]", "50"},
                          Case{"empty incoming", "[]", "10"}}) {
        SCOPED_TRACE(c.name);
        auto path = m_dir->write_file("merge.json", R"({"existing":{"Codex":)" + stored + R"(},"observed":{"Codex":)" +
                                                        c.observed + "}}");
        ASSERT_TRUE(path.has_value());
        auto outcome = collect({"--input", path->string(), "--merge"});
        ASSERT_TRUE(outcome.status.success()) << outcome.err;
        EXPECT_EQ(outcome.report["runtimes"]["Codex"]["windows"][0]["used_percent"].dump(), c.used);
    }
}

TEST_F(Collector, RefreshReadsCodexFilesAndProbesClaudeAndGrok) {
    write(".codex/sessions/2027/01/15/rollout-a.jsonl",
          R"({"timestamp":"2027-01-15T07:59:00Z","payload":{"type":"token_count","rate_limits":{"primary":)"
          R"({"used_percent":12.5,"window_minutes":300,"resets_at":1800003600},"secondary":{"used_percent":40,)"
          R"("window_minutes":10080,"resets_at":1800086400}}}})"
          "\nnot json\n"
          R"({"timestamp":"2027-01-15T07:59:30Z","payload":{"type":"token_count","rate_limits":{"limit_id":"other",)"
          R"("primary":{"used_percent":99,"window_minutes":300}}}})"
          "\n");
    tool("claude", "[ \"$1 $2 $3 $4 $5\" = \"-p /usage --output-format json --tools\" ] || exit 9\n"
                   "cat <<'OUT'\n"
                   R"({"result":"Current session: 42% used \u00b7 resets Jan 5, 3pm (Europe/Berlin)\n)"
                   R"(Current week (all models): 10% used\nCurrent week (Opus): 55% used\nsomething else"})"
                   "\nOUT\n");
    const std::string cwd_file = (m_dir->path() / "grok-cwd").string();
    tool("grok", "pwd > '" + cwd_file + "'\nmkdir -p \"$HOME/.grok/logs\"\n"
                 "printf '%s\\n' '{\"msg\":\"billing: fetched credits config\",\"ts\":1800000000,\"ctx\":{\"config\":"
                 "{\"creditUsagePercent\":30,\"currentPeriod\":{\"type\":\"PERIOD_TYPE_WEEKLY\","
                 "\"end\":\"2027-01-20T00:00:00Z\"}}}}' >> \"$HOME/.grok/logs/unified.jsonl\"\nexec sleep 60\n");

    auto outcome = collect({"--refresh"});
    ASSERT_TRUE(outcome.status.success()) << outcome.err;
    const auto& runtimes = outcome.report["runtimes"];

    const auto& codex = runtimes["Codex"]["windows"];
    ASSERT_EQ(codex.size(), 2u);
    EXPECT_EQ(codex[0]["label"], "300m");
    EXPECT_EQ(codex[0]["used_percent"], 12.5);
    EXPECT_EQ(codex[1]["label"], "7d");
    EXPECT_EQ(codex[1]["observed_at"], NOW - 60);
    EXPECT_EQ(runtimes["Codex"]["availability"], "available");

    const auto& claude = runtimes["Claude"]["windows"];
    ASSERT_EQ(claude.size(), 3u);
    EXPECT_EQ(claude[0]["label"], "5h");
    EXPECT_EQ(claude[0]["window_minutes"], 300);
    // Jan 5 lies more than a day before the pinned clock: the next year's, 15:00 in Berlin.
    EXPECT_EQ(claude[0]["resets_at"], 1830693600.0);
    EXPECT_EQ(claude[1]["label"], "7d");
    EXPECT_EQ(claude[1]["resets_at"], nullptr);
    EXPECT_EQ(claude[2]["label"], "7d Opus");
    EXPECT_EQ(claude[2]["scope"], "model");
    EXPECT_EQ(runtimes["Claude"]["tightest_remaining_percent"], 58);

    const auto& grok = runtimes["Grok"]["windows"];
    ASSERT_EQ(grok.size(), 1u);
    EXPECT_EQ(grok[0]["label"], "7d");
    EXPECT_EQ(grok[0]["window_minutes"], 10080);
    EXPECT_EQ(grok[0]["resets_at"], 1800403200.0);

    // Regression: the Grok probe ran in the shared /tmp, where another user's
    // files could pass for project settings. It runs in a private folder that
    // is gone afterwards.
    auto cwd = test::read_text_file(cwd_file);
    ASSERT_TRUE(cwd.has_value());
    EXPECT_NE(*cwd, "/tmp\n");
    EXPECT_FALSE(fs::exists(cwd->substr(0, cwd->size() - 1)));

    auto snap = snapshot_file();
    EXPECT_EQ(snap["_refresh"]["Claude"]["failures"], 0);
    EXPECT_EQ(snap["_refresh"]["Claude"]["retry_after"], NOW + 600);
    EXPECT_FALSE(snap.contains("_refresh") && snap["_refresh"].contains("Codex"));
    struct stat info{};
    ASSERT_EQ(::stat(state().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((state() / "runtime-usage.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((state() / "runtime-usage.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(state())) leftovers.push_back(entry.path().filename().string());
    std::ranges::sort(leftovers);
    EXPECT_EQ(leftovers, (std::vector<std::string>{"runtime-usage.json", "runtime-usage.lock"}));
}

TEST_F(Collector, FailedProbesBackOffAndASuccessResetsTheCount) {
    tool("claude", "exit 1\n");
    struct Step {
        double at;
        int failures;
        double retry_after;
    };
    // Each probe runs once its retry time has come; runs before it probe nothing.
    for (const Step& s : {Step{NOW, 1, NOW + 600}, Step{NOW + 100, 1, NOW + 600}, Step{NOW + 600, 2, NOW + 1800},
                          Step{NOW + 1800, 3, NOW + 4200}, Step{NOW + 4200, 4, NOW + 7800}}) {
        SCOPED_TRACE(s.at - NOW);
        auto outcome = collect({"--refresh"}, s.at);
        ASSERT_TRUE(outcome.status.success()) << outcome.err;
        auto snap = snapshot_file();
        EXPECT_EQ(snap["_refresh"]["Claude"]["failures"], s.failures);
        EXPECT_EQ(snap["_refresh"]["Claude"]["retry_after"], s.retry_after);
    }
    tool("claude", "printf '%s' '{\"result\":\"Current session: 5% used\"}'\n");
    auto outcome = collect({"--refresh"}, NOW + 7800);
    ASSERT_TRUE(outcome.status.success()) << outcome.err;
    auto snap = snapshot_file();
    EXPECT_EQ(snap["_refresh"]["Claude"]["failures"], 0);
    EXPECT_EQ(snap["_refresh"]["Claude"]["retry_after"], NOW + 8400);
    EXPECT_EQ(outcome.report["runtimes"]["Claude"]["windows"][0]["used_percent"], 5);
}

// A refresh that finds nothing new leaves the stored snapshot as it is; one
// whose probe ran (and failed again) writes the new retry time.
TEST_F(Collector, ARefreshThatChangesNothingKeepsTheSnapshotFile) {
    tool("claude", "exit 1\n");
    ASSERT_TRUE(collect({"--refresh"}, NOW).status.success());
    const fs::path file = state() / "runtime-usage.json";
    const auto identity = [&] {
        struct stat info {};
        EXPECT_EQ(::lstat(file.c_str(), &info), 0);
        return std::pair<ino_t, fs::file_time_type>(info.st_ino, fs::last_write_time(file));
    };
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
    const auto first = identity();
    const auto stored = snapshot_file();

    // Before the retry time nothing is probed: the same rows, the same file.
    auto quiet = collect({"--refresh"}, NOW + 100);
    ASSERT_TRUE(quiet.status.success()) << quiet.err;
    EXPECT_EQ(identity(), first);
    EXPECT_EQ(snapshot_file(), stored);

    auto probed = collect({"--refresh"}, NOW + 600);
    ASSERT_TRUE(probed.status.success()) << probed.err;
    EXPECT_NE(identity(), first);
    EXPECT_EQ(snapshot_file()["_refresh"]["Claude"]["failures"], 2);
}

TEST_F(Collector, ASymbolicLinkForTheStateFolderIsRefused) {
    fs::create_directories(m_dir->path() / "elsewhere");
    fs::create_directories(state().parent_path());
    fs::create_directory_symlink(m_dir->path() / "elsewhere", state());
    auto refreshed = collect({"--refresh"});
    EXPECT_FALSE(refreshed.status.success());
    EXPECT_NE(refreshed.err.find("unsafe_snapshot_path"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(m_dir->path() / "elsewhere"));
    auto read = collect({});
    ASSERT_TRUE(read.status.success()) << read.err;
    EXPECT_EQ(read.report["runtimes"]["Codex"]["reason"], "no_observation");
}

class CursorUsage : public Collector {
protected:
    void SetUp() override {
        Collector::SetUp();
        auto server = test::HttpServer::start_https(test::respond_with([](const test::HttpRequest&) {
            test::HttpResponse answer;
            answer.body = R"({"enabled":true,"billingCycleStart":1799000000000,"billingCycleEnd":1801592000000,)"
                          R"("planUsage":{"autoPercentUsed":130.5,"apiPercentUsed":12}})";
            return answer;
        }));
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
        auto origin = m_server->url("/");
        origin.pop_back();
        m_env = {{"TALIX_CURSOR_URL", origin}, {"TALIX_CURSOR_CA_FILE", m_server->ca_file().string()}};
        const auto db = home() / ".config/Cursor/User/globalStorage/state.vscdb";
        fs::create_directories(db.parent_path());
        fs::permissions(home() / ".config/Cursor", fs::perms::owner_all, fs::perm_options::replace);
        process::Command make("python3");
        make.args({"-c",
                   "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n"
                   "c.execute('CREATE TABLE ItemTable (key TEXT UNIQUE, value BLOB)')\n"
                   "c.execute('INSERT INTO ItemTable VALUES (?,?)',('cursorAuth/accessToken','cursor-token-7'))\n"
                   "c.commit()",
                   db.string()});
        auto made = process::run_captured(make, {});
        ASSERT_TRUE(made.has_value() && made->status.success());
    }

    std::unique_ptr<test::HttpServer> m_server;
};

TEST_F(CursorUsage, TheAccountApiGivesTwoWindowsForTheBillingCycle) {
    auto outcome = collect({"--refresh"});
    ASSERT_TRUE(outcome.status.success()) << outcome.err;
    const auto& cursor = outcome.report["runtimes"]["Cursor"];
    ASSERT_EQ(cursor["windows"].size(), 2u);
    EXPECT_EQ(cursor["windows"][0]["label"], "Cursor Models");
    EXPECT_EQ(cursor["windows"][0]["used_percent"], 100);
    EXPECT_EQ(cursor["windows"][1]["label"], "Other Models");
    EXPECT_EQ(cursor["windows"][1]["window_minutes"], 43200);
    EXPECT_EQ(cursor["windows"][1]["resets_at"], 1801592000.0);
    EXPECT_EQ(cursor["availability"], "exhausted");
    auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/aiserver.v1.DashboardService/GetCurrentPeriodUsage");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer cursor-token-7");
    EXPECT_EQ(requests[0].header("Connect-Protocol-Version"), "1");
    EXPECT_EQ(requests[0].body, "{}");
    // The token never reaches the report or the snapshot.
    EXPECT_EQ(outcome.out.find("cursor-token-7"), std::string::npos);
    EXPECT_EQ(test::read_text_file(state() / "runtime-usage.json")->find("cursor-token-7"), std::string::npos);
}

TEST_F(CursorUsage, ASettingsFolderOthersMayReadIsIgnored) {
    fs::permissions(home() / ".config/Cursor", fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    auto outcome = collect({"--refresh"});
    ASSERT_TRUE(outcome.status.success()) << outcome.err;
    EXPECT_EQ(outcome.report["runtimes"]["Cursor"]["reason"], "cursor_usage_unavailable");
    EXPECT_EQ(m_server->request_count(), 0u);
}

}  // namespace usage_collector_test
}  // namespace talix::runtime_usage
