// Start-up cost of the real program next to a bare WebKitGTK window, in one
// run and interleaved: each round starts both, in alternating order, through
// WebKitWebDriver (on a private Xvfb display, bus, HOME and an unlocked
// throwaway gnome-keyring, as a signed-out user's session has one) and times
// from asking for a new session until the page answers: for talix-os the
// first window.talix.invoke("read_workspace_repair_status"), which must be
// the ready status (a start-up that stopped, at the keyring or elsewhere,
// fails the benchmark rather than timing a failure); for the bare window the
// first script run in its loaded page. The first round, which makes the
// workspace, is not counted: every counted round is a warm start of an
// existing workspace. After an idle pause the memory of the running program
// is read. Counters, each the median of the rounds:
//   talix_ms, bare_ms      time to the first answer
//   ratio                  talix_ms / bare_ms of the same round
//   ratio_q1, ratio_q3     the quartiles of that ratio
//   talix_rss_MiB, bare_rss_MiB, rss_ratio
//                          resident set of the program's own (UI) process
//   talix_pss_MiB, bare_pss_MiB
//                          proportional set of that process and the WebKit
//                          web and network processes it started
//   talix_session_ms, bare_session_ms
//                          of the time to the first answer, the part until
//                          the driver had the window's web view (the rest
//                          is the page loading and answering)
//   talix_libraries, bare_libraries
//                          shared objects the UI process has mapped
// The page cache is warm after the first start, so this is a process cold
// start, not a disk cold start.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
constexpr int ROUNDS = 9;

struct Target {
    BrowserLaunch launch;
    // A script body whose completion callback gets {answered: bool}, plus the
    // answer (status) or the rejection (error).
    std::string_view first_answer_script;
    bool expect_ready = false;
};

constexpr std::string_view TALIX_FIRST_INVOKE = R"(
const done = arguments[arguments.length - 1];
if (typeof window.talix !== "object") { done({ answered: false }); return; }
window.talix.invoke("read_workspace_repair_status", {}).then(
  (status) => done({ answered: true, status: typeof status === "string" ? JSON.parse(status) : status }),
  (error) => done({ answered: true, error: String(error) }));
)";

// The ready status: not required, the ready sentence, no details.
constexpr std::string_view READY_MESSAGE = "TALIX OS workspace is ready.";

constexpr std::string_view BARE_FIRST_SCRIPT = R"(
const done = arguments[arguments.length - 1];
done({ answered: document.readyState === "complete" && document.title !== "" });
)";

struct Sample {
    double seconds = 0;
    double session_seconds = 0;
    double ui_rss_mib = 0;
    double tree_pss_mib = 0;
    double shared_libraries = 0;  // mapped by the UI process
    // Why the first answer was not the ready status; empty when it was.
    std::string not_ready;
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

// The distinct shared objects a process has mapped.
std::size_t shared_libraries_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/maps", pid));
    std::set<std::string> files;
    std::string line;
    while (std::getline(in, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) files.insert(path);
    }
    return files.size();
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
            if (target.expect_ready) {
                const json status = answer->value("status", json());
                const bool ready = status.is_object() && status.value("required", true) == false &&
                                   status.value("message", "") == READY_MESSAGE &&
                                   status.value("details", json::array()).empty();
                if (!ready) sample.not_ready = answer->dump();
            }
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
    sample.shared_libraries = static_cast<double>(shared_libraries_of(ui));

    TRY(harness.close_session(target.launch.binary, WAIT));
    return sample;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The value below which a quarter (q = 0.25) or three quarters lie, by
// linear interpolation between the sorted values.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

void BM_ColdStartInterleaved_TalixOsVsBareWebKitWindow(benchmark::State& state) {
    const Target talix{{"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}}, TALIX_FIRST_INVOKE,
                       true};
    const Target bare{{"bare-webview", talix::test::in_build_tree(BARE_WEBVIEW_BINARY), {"--automation"}},
                      BARE_FIRST_SCRIPT, false};
    for (const Target* target : {&talix, &bare}) {
        if (!std::filesystem::exists(target->launch.binary)) {
            state.SkipWithError(fmt::format("{} is not built", target->launch.binary).c_str());
            return;
        }
    }
    auto harness = DriverHarness::start({.keyring = true, .workspace_root = true});
    if (!harness) {
        state.SkipWithError(harness.error().c_str());
        return;
    }
    const auto start = [&](const Target& target) -> Result<Sample> {
        Sample sample = TRY(cold_start(**harness, target));
        if (!sample.not_ready.empty())
            return talix::fail("the first answer was not the ready status: " + sample.not_ready + "; log: " +
                               (*harness)->log_tail());
        return sample;
    };
    // The first start makes the workspace (and its keys in the keyring).
    if (auto first = start(talix); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    std::vector<double> talix_ms, bare_ms, ratio, talix_rss, bare_rss, rss_ratio, talix_pss, bare_pss;
    std::vector<double> talix_session_ms, bare_session_ms, talix_libraries, bare_libraries;
    int round = 0;
    for (auto _ : state) {
        // Alternate which one starts first, so neither always follows the other.
        const bool talix_first = round++ % 2 == 0;
        Sample talix_sample, bare_sample;
        for (const bool is_talix : {talix_first, !talix_first}) {
            auto sample = start(is_talix ? talix : bare);
            if (!sample) {
                state.SkipWithError(sample.error().c_str());
                return;
            }
            (is_talix ? talix_sample : bare_sample) = std::move(*sample);
        }
        state.SetIterationTime(talix_sample.seconds);
        talix_ms.push_back(talix_sample.seconds * 1000);
        bare_ms.push_back(bare_sample.seconds * 1000);
        ratio.push_back(talix_sample.seconds / bare_sample.seconds);
        talix_rss.push_back(talix_sample.ui_rss_mib);
        bare_rss.push_back(bare_sample.ui_rss_mib);
        rss_ratio.push_back(talix_sample.ui_rss_mib / bare_sample.ui_rss_mib);
        talix_pss.push_back(talix_sample.tree_pss_mib);
        bare_pss.push_back(bare_sample.tree_pss_mib);
        talix_session_ms.push_back(talix_sample.session_seconds * 1000);
        bare_session_ms.push_back(bare_sample.session_seconds * 1000);
        talix_libraries.push_back(talix_sample.shared_libraries);
        bare_libraries.push_back(bare_sample.shared_libraries);
    }
    state.counters["talix_ms"] = median(talix_ms);
    state.counters["bare_ms"] = median(bare_ms);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_q1"] = quantile(ratio, 0.25);
    state.counters["ratio_q3"] = quantile(ratio, 0.75);
    state.counters["talix_rss_MiB"] = median(talix_rss);
    state.counters["bare_rss_MiB"] = median(bare_rss);
    state.counters["rss_ratio"] = median(rss_ratio);
    state.counters["talix_pss_MiB"] = median(talix_pss);
    state.counters["bare_pss_MiB"] = median(bare_pss);
    state.counters["talix_session_ms"] = median(talix_session_ms);
    state.counters["bare_session_ms"] = median(bare_session_ms);
    state.counters["talix_libraries"] = median(talix_libraries);
    state.counters["bare_libraries"] = median(bare_libraries);
}

BENCHMARK(BM_ColdStartInterleaved_TalixOsVsBareWebKitWindow)
    ->Iterations(ROUNDS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
