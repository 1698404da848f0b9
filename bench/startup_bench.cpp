// Start-up cost of the real program next to a bare WebKitGTK window. Each
// iteration asks WebKitWebDriver (on a private Xvfb display, bus and HOME) for
// a new session, which starts the program, and times until the page answers:
// for talix-os the first answered window.talix.invoke (a rejection is an
// answer too: the call went through the bridge and the dispatcher), for the
// bare window the first script run in its loaded page. After an idle pause
// the memory of the running program is read. Counters:
//   session_open_ms  the part of the time until the driver reported the
//                    session open (program started, web view handed over)
//   ui_rss_MiB       resident set of the program's own (UI) process
//   tree_pss_MiB     proportional set of that process and the WebKit web and
//                    network processes it started (shared pages counted once)
// Both programs are started the same way, so the driver's share of the time
// is in both. The page cache is warm after the first start, so this is a
// process cold start, not a disk cold start.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "e2e/driver_harness.h"
#include "support/build_tree.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using talix::Result;
using talix::e2e::BrowserLaunch;
using talix::e2e::DriverHarness;

constexpr auto WAIT = 60s;
constexpr auto IDLE_PAUSE = 2s;
constexpr int ITERATIONS = 5;

struct Target {
    BrowserLaunch launch;
    // A script body whose completion callback gets {answered: bool}, plus an
    // optional error text for the record.
    std::string_view first_answer_script;
};

constexpr std::string_view TALIX_FIRST_INVOKE = R"(
const done = arguments[arguments.length - 1];
if (typeof window.talix !== "object") { done({ answered: false }); return; }
window.talix.invoke("read_workspace_repair_status", {}).then(
  () => done({ answered: true }),
  (error) => done({ answered: true, error: String(error) }));
)";

constexpr std::string_view BARE_FIRST_SCRIPT = R"(
const done = arguments[arguments.length - 1];
done({ answered: document.readyState === "complete" && document.title !== "" });
)";

struct Sample {
    double seconds = 0;
    double session_seconds = 0;
    double ui_rss_mib = 0;
    double tree_pss_mib = 0;
    std::string invoke_error;
};

// A "Name:   1234 kB" field of a /proc file, in KiB.
std::optional<long> kib_field(const std::filesystem::path& file, std::string_view name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
        try {
            return std::stol(line.substr(name.size() + 1));
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Result<Sample> cold_start(DriverHarness& harness, const Target& target) {
    Sample sample;
    const auto start = std::chrono::steady_clock::now();
    TRY(harness.open_session(target.launch, WAIT));
    sample.session_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto deadline = start + WAIT;
    for (;;) {
        auto answer = harness.client().execute_async(target.first_answer_script, json::array());
        if (answer && answer->value("answered", false)) {
            sample.invoke_error = answer->value("error", "");
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return talix::fail(fmt::format("{} never answered: {}", target.launch.binary,
                                           answer ? answer->dump() : answer.error()));
        std::this_thread::sleep_for(5ms);
    }
    sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::this_thread::sleep_for(IDLE_PAUSE);
    auto programs = harness.programs_under_driver(target.launch.binary);
    if (programs.size() != 1)
        return talix::fail(fmt::format("expected one {} process, found {}", target.launch.binary, programs.size()));
    const pid_t ui = programs.front();
    sample.ui_rss_mib = static_cast<double>(kib_field(fmt::format("/proc/{}/status", ui), "VmRSS").value_or(0)) / 1024;
    long pss = kib_field(fmt::format("/proc/{}/smaps_rollup", ui), "Pss").value_or(0);
    for (pid_t child : talix::e2e::descendants_of(ui))
        pss += kib_field(fmt::format("/proc/{}/smaps_rollup", child), "Pss").value_or(0);
    sample.tree_pss_mib = static_cast<double>(pss) / 1024;

    TRY(harness.close_session(target.launch.binary, WAIT));
    return sample;
}

void run_cold_starts(benchmark::State& state, const Target& target) {
    if (!std::filesystem::exists(target.launch.binary)) {
        state.SkipWithError(fmt::format("{} is not built", target.launch.binary).c_str());
        return;
    }
    auto harness = DriverHarness::start();
    if (!harness) {
        state.SkipWithError(harness.error().c_str());
        return;
    }
    double rss = 0;
    double pss = 0;
    double session = 0;
    std::string invoke_error;
    for (auto _ : state) {
        auto sample = cold_start(**harness, target);
        if (!sample) {
            state.SkipWithError(sample.error().c_str());
            break;
        }
        state.SetIterationTime(sample->seconds);
        rss += sample->ui_rss_mib;
        session += sample->session_seconds * 1000;
        pss += sample->tree_pss_mib;
        invoke_error = sample->invoke_error;
    }
    state.counters["session_open_ms"] = benchmark::Counter(session, benchmark::Counter::kAvgIterations);
    state.counters["ui_rss_MiB"] = benchmark::Counter(rss, benchmark::Counter::kAvgIterations);
    state.counters["tree_pss_MiB"] = benchmark::Counter(pss, benchmark::Counter::kAvgIterations);
    // Say so when the first call was answered with a rejection, so a number
    // taken from a build without the command is not mistaken for the full one.
    if (!invoke_error.empty()) state.SetLabel("first invoke rejected: " + invoke_error);
}

void BM_TalixOsColdStartToFirstInvoke(benchmark::State& state) {
    run_cold_starts(
        state, Target{{"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}}, TALIX_FIRST_INVOKE});
}

void BM_BareWebKitWindowColdStartToFirstScript(benchmark::State& state) {
    run_cold_starts(state, Target{{"bare-webview", talix::test::in_build_tree(BARE_WEBVIEW_BINARY), {"--automation"}},
                                  BARE_FIRST_SCRIPT});
}

BENCHMARK(BM_TalixOsColdStartToFirstInvoke)->Iterations(ITERATIONS)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebKitWindowColdStartToFirstScript)
    ->Iterations(ITERATIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
