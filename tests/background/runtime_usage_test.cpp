#include "background/runtime_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "background/companion.h"
#include "dispatcher/test_support.h"
#include "support/process_probe.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::runtime_usage {
namespace runtime_usage_test {

const char* const GOOD_RUNTIMES =
    R"({"Claude":{"windows":[],"availability":"unknown"},"Codex":{"windows":[],"availability":"available"},)"
    R"("Grok":{"windows":[],"availability":"constrained"},"Cursor":{"windows":[],"availability":"exhausted"}})";

std::string report_with(std::string runtimes) { return R"({"observed_at":1.5,"runtimes":)" + runtimes + "}"; }

std::string replace(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(RuntimeUsageReport, ShapeChecksTakeTheFirstFailureInOrder) {
    struct Case {
        const char* name;
        std::string output;
        const char* error;  // null: accepted
    };
    const std::string good = report_with(GOOD_RUNTIMES);
    const std::vector<Case> cases = {
        {"well formed, white space around", "\n  " + good + " \n", nullptr},
        {"not JSON", "Traceback (most recent call last)", "Runtime usage report could not be read."},
        {"empty output", "", "Runtime usage report could not be read."},
        {"two values", good + good, "Runtime usage report could not be read."},
        {"no runtimes", R"({"observed_at":1})", "Runtime usage report is unavailable."},
        {"runtimes an array", report_with("[]"), "Runtime usage report is unavailable."},
        {"top level an array", "[1]", "Runtime usage report is unavailable."},
        {"three of four runtimes", report_with(replace(GOOD_RUNTIMES, R"(,"Cursor":{"windows":[],"availability":"exhausted"})", "")),
         "Runtime usage report is incomplete."},
        {"a runtime not an object", report_with(replace(GOOD_RUNTIMES, R"({"windows":[],"availability":"unknown"})", "[]")),
         "Runtime usage report is incomplete."},
        {"availability in another case", report_with(replace(GOOD_RUNTIMES, "\"available\"", "\"Available\"")),
         "Runtime usage report has an invalid availability."},
        {"availability not text", report_with(replace(GOOD_RUNTIMES, "\"constrained\"", "3")),
         "Runtime usage report has an invalid availability."},
        {"availability missing", report_with(replace(GOOD_RUNTIMES, R"(,"availability":"exhausted")", "")),
         "Runtime usage report has an invalid availability."},
        {"windows an object", report_with(replace(GOOD_RUNTIMES, R"({"windows":[],"availability":"unknown"})",
                                                  R"({"windows":{},"availability":"unknown"})")),
         "Runtime usage report has invalid windows."},
        // Claude is checked first, so its bad availability wins over Cursor's missing entry.
        {"first runtime decides", report_with(R"({"Claude":{"windows":[],"availability":"nope"}})"),
         "Runtime usage report has an invalid availability."},
        {"malformed window items and extra members pass",
         report_with(replace(GOOD_RUNTIMES, R"({"windows":[],"availability":"unknown"})",
                             R"({"windows":[7,{"label":null}],"availability":"unknown","extra":{"x":1}})")),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_report(c.output);
        if (c.error == nullptr) {
            ASSERT_TRUE(checked.has_value()) << checked.error();
            EXPECT_TRUE((*checked)["runtimes"].is_object());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
    auto passed = check_report(cases.back().output);
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ((*passed)["runtimes"]["Claude"]["windows"][0], 7);
    EXPECT_EQ((*passed)["runtimes"]["Claude"]["extra"]["x"], 1);
}

TEST(RuntimeUsagePoller, PausesGrowBy300SecondsUpTo1800AndASuccessStartsAgain) {
    int failures = 0;
    std::vector<long> pauses;
    for (int i = 0; i < 7; ++i) pauses.push_back(poller_pause(false, failures).count());
    EXPECT_EQ(pauses, (std::vector<long>{600, 900, 1200, 1500, 1800, 1800, 1800}));
    EXPECT_EQ(poller_pause(true, failures).count(), 300);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(poller_pause(false, failures).count(), 600);
}

// A report in the collector's own shape, with one Claude window.
json::Ordered claude_report(double observed_at, int age_seconds, int used_percent, const char* freshness) {
    auto report = json::Ordered::parse(report_with(GOOD_RUNTIMES));
    report["observed_at"] = observed_at;
    report["runtimes"]["Claude"]["windows"] = json::Ordered::array(
        {{{"label", "5h"}, {"used_percent", used_percent}, {"freshness", freshness}, {"age_seconds", age_seconds}}});
    return report;
}

// The poller sends a round's report only when it differs from the last one
// sent: time passing alone is no news, a changed figure or judgement is.
TEST(RuntimeUsagePoller, AReportIsNewsOnlyWhenWhatItSaysOfAToolChanged) {
    const auto sent = claude_report(100.0, 30, 40, "fresh");
    struct Case {
        const char* name;
        json::Ordered next;
        bool same;
    };
    auto availability = sent;
    availability["runtimes"]["Codex"]["availability"] = "exhausted";
    auto reason = sent;
    reason["runtimes"]["Grok"]["reason"] = "stale_observation";
    auto no_windows = sent;
    no_windows["runtimes"]["Claude"]["windows"] = json::Ordered::array();
    const std::vector<Case> cases = {
        {"the same round again", sent, true},
        {"observed 300 s later, the window 300 s older", claude_report(400.0, 330, 40, "fresh"), true},
        {"a used percentage moved", claude_report(400.0, 330, 41, "fresh"), false},
        {"the window went stale", claude_report(400.0, 330, 40, "stale"), false},
        {"another tool's availability", availability, false},
        {"a reason appeared", reason, false},
        {"the window is gone", no_windows, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_usage(sent, c.next), c.same);
        EXPECT_EQ(same_usage(c.next, sent), c.same);
    }
}

// A stand-in python3 on a private PATH shows what the poller asks of the
// interpreter and how it judges the way the interpreter ends.
class FakeInterpreter : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("runtime-usage");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("PATH", m_dir->file("bin"));
    }

    void install(const std::string& body) {
        auto written = m_dir->write_file("bin/python3", "#!/bin/sh\n" + body, 0700);
        ASSERT_TRUE(written.has_value()) << written.error();
    }

    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
};

TEST_F(FakeInterpreter, NoInterpreterOnThePathIsUnavailable) {
    auto report = run(false);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), "Runtime usage collector is unavailable.");
}

TEST_F(FakeInterpreter, FailedOrOversizedCollectorsAreRefusedWithoutTheirOutput) {
    struct Case {
        const char* name;
        std::string script;
    };
    const std::string big = std::string(MAX_OUTPUT_BYTES - 10, ' ');
    const std::vector<Case> cases = {
        {"non-zero exit", "echo secret-detail >&2\nexit 3\n"},
        {"killed by a signal", "kill -9 $$\n"},
        {"65,537 bytes of output", "/usr/bin/head -c 65537 /dev/zero | /usr/bin/tr '\\0' ' '\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.script);
        auto report = run(true);
        ASSERT_FALSE(report.has_value());
        EXPECT_EQ(report.error(), "Runtime usage collector failed.");
    }
    // 65,536 bytes is still accepted: the limit is on what lies beyond.
    install("printf '%s' '" + report_with(GOOD_RUNTIMES) + "'\n/usr/bin/head -c " +
            std::to_string(MAX_OUTPUT_BYTES - report_with(GOOD_RUNTIMES).size()) + " /dev/zero | /usr/bin/tr '\\0' ' '\n");
    auto edge = run(false);
    ASSERT_TRUE(edge.has_value()) << edge.error();
}

TEST_F(FakeInterpreter, OnlyTheRefreshAsksTheCollectorToLookAgain) {
    const std::string args_file = m_dir->file("args");
    install("for a in \"$@\"; do printf '%s\\n' \"${#a}:$(printf '%s' \"$a\" | /usr/bin/head -c 20)\"; done > '" + args_file +
            "'\nprintf '%s\\n' '" + report_with(GOOD_RUNTIMES) + "'\n");
    const std::string program_line = std::to_string(collector_program().size()) + ":" +
                                     std::string(collector_program().substr(0, 20));
    struct Case {
        bool refresh;
        std::string expected;
    };
    for (const Case& c : {Case{false, "2:-c\n" + program_line + "\n"},
                          Case{true, "2:-c\n" + program_line + "\n9:--refresh\n"}}) {
        SCOPED_TRACE(c.refresh ? "refresh" : "plain read");
        auto report = c.refresh ? run(true) : snapshot();
        ASSERT_TRUE(report.has_value()) << report.error();
        auto seen = test::read_text_file(args_file);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(*seen, c.expected);
    }
}

// Regression: a collector whose probe hangs used to keep the command (and
// every reader of the report) waiting for ever.
TEST_F(FakeInterpreter, AHungCollectorIsStoppedAtTheTimeLimit) {
    const std::string pid_file = m_dir->file("pid");
    install("/bin/sleep 600 &\necho $! > '" + pid_file + "'\nwait\n");
    auto output = collector_output(true, std::nullopt, std::chrono::seconds(1));
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), "Runtime usage collector failed.");
    auto pid = test::read_text_file(pid_file);
    ASSERT_TRUE(pid.has_value());
    // The whole group was stopped, the collector's own child included: it is
    // soon gone or waits only to be reaped by its new parent. (A process sent
    // SIGKILL still reads as running until it is next scheduled.)
    const std::string stat_path = "/proc/" + std::to_string(std::stoi(*pid)) + "/stat";
    std::string state;
    for (int look = 0; look < 100; ++look) {
        std::ifstream stat(stat_path);
        std::string line;
        state = std::getline(stat, line) ? line.substr(line.rfind(')') + 2, 1) : "gone";
        if (state == "Z" || state == "gone") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(state == "Z" || state == "gone") << state;
}

// Waits (bounded) for the stand-in to write its pid; 0 when it never does.
pid_t pid_written(const std::string& pid_file) {
    for (int look = 0; look < 3000; ++look) {
        auto text = test::read_text_file(pid_file);
        if (text && text->ends_with("\n")) return static_cast<pid_t>(std::stoi(*text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// The exit stops a collector mid-run instead of waiting out its time limit,
// so the poller's thread can be joined: its group is stopped whole.
TEST_F(FakeInterpreter, AStopCutsARunningCollectorShort) {
    const std::string pid_file = m_dir->file("pid");
    install("/bin/sleep 600 &\necho $! > '" + pid_file + "'\nwait\n");
    std::stop_source stop;
    Result<std::string> output = fail("not run");
    std::thread run([&] { output = collector_output(true, std::nullopt, std::chrono::hours(1), stop.get_token()); });
    const pid_t child = pid_written(pid_file);
    ASSERT_GT(child, 0);
    stop.request_stop();
    run.join();
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), "Runtime usage collector failed.");
    EXPECT_TRUE(test::wait_until_gone(child, std::chrono::seconds(30)));
}

// Regression: the poller's thread was detached and never joined, so it could
// still run a collector while the program tore down. stop() ends a round in
// progress and joins the thread.
TEST_F(FakeInterpreter, ThePollerIsJoinedAtExitWithItsCollectorStopped) {
    const std::string pid_file = m_dir->file("pid");
    install("/bin/sleep 600 &\necho $! > '" + pid_file + "'\nwait\n");
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    background::register_background_app(app);
    ASSERT_EQ(background::background_app(), app) << "another handle was registered first";
    start(*app);
    const pid_t child = pid_written(pid_file);
    ASSERT_GT(child, 0);
    stop();
    EXPECT_TRUE(test::wait_until_gone(child, std::chrono::seconds(30)));
    EXPECT_TRUE(app->events().empty());
    stop();  // a second stop finds nothing to join
}

}  // namespace runtime_usage_test
}  // namespace talix::runtime_usage
