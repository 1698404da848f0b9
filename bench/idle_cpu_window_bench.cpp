// Idle CPU of the signed-in program beside a bare WebKitGTK window, both
// driven through WebKitWebDriver on a private Xvfb display, bus, HOME and
// throwaway gnome-keyring (account 7 signed in as sign-in leaves it). Each
// program is started, its page waited for, and then, without touching it:
//   *_web_first10s_ms  CPU of its WebKit web process in the first 10 s after
//                      the page was ready
//   *_ui_ms_per_min    CPU of its own (UI) process over the next minute
//   *_web_ms_per_min   CPU of its web process over that minute (its threads
//                      read through the minute as the UI process's are)
//   scheduler_ms_per_min  of the UI process's minute, the scheduler worker's
//                      share (its thread named "talix-scheduler")
//   unnamed_ms_per_min    the share of UI threads still named after the
//                      program itself
// The label names the UI threads' minute and the web process's first ten
// seconds by thread name.
// CPU is the threads' time on a CPU from /proc/<pid>/task/<tid>/schedstat
// (nanoseconds), so short wake-ups count in full; the UI process's task list
// is read every 20 ms through its minute, so a thread that ends within it
// counts up to its last reading.
// BM_WarmStartFsyncs_AfterADeliveryAndLater counts the fsyncs of starts
// instead (strace, see there).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "e2e/driver_harness.h"
#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/store/append.h"
#include "phone_over_loopback.h"
#include "support/account_service_standin.h"
#include "support/build_tree.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using talix::Result;
using talix::fail;
using talix::e2e::BrowserLaunch;
using talix::e2e::DriverHarness;

constexpr auto WAIT = 60s;
constexpr auto FIRST = 10s;
constexpr auto MINUTE = 60s;

// Nanoseconds on a CPU of each thread of `pid`, and the times it was put on
// a CPU (its wake-ups), by thread id, with its name.
struct ThreadTime {
    std::string name;
    double ns = 0;
    double slices = 0;
};
std::map<std::string, ThreadTime> thread_times(pid_t pid) {
    std::map<std::string, ThreadTime> out;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        ThreadTime t;
        std::ifstream(task.path() / "comm") >> t.name;
        double waiting = 0;
        std::ifstream(task.path() / "schedstat") >> t.ns >> waiting >> t.slices;
        out[task.path().filename().string()] = t;
    }
    return out;
}

// The threads of each of `pids` over `span`, each as last seen: the task
// lists are read every 20 ms, so a thread that ends during the span (a pass
// on a thread of its own, a web process's helper that winds down) counts up
// to its last reading rather than not at all.
std::vector<std::map<std::string, ThreadTime>> threads_through(const std::vector<pid_t>& pids,
                                                               std::chrono::milliseconds span) {
    std::vector<std::map<std::string, ThreadTime>> seen(pids.size());
    const auto end = std::chrono::steady_clock::now() + span;
    for (;;) {
        for (std::size_t i = 0; i < pids.size(); ++i)
            for (auto& [tid, t] : thread_times(pids[i])) seen[i][tid] = std::move(t);
        if (std::chrono::steady_clock::now() >= end) return seen;
        std::this_thread::sleep_for(20ms);
    }
}
std::map<std::string, ThreadTime> threads_through(pid_t pid, std::chrono::milliseconds span) {
    return std::move(threads_through(std::vector<pid_t>{pid}, span).front());
}

// The reading of `tid` before, or none when that id now names another
// thread (one that ended and whose id a new thread took): a different name
// or less time than before. The new thread then counts from zero.
const ThreadTime* same_thread_before(const std::map<std::string, ThreadTime>& before, const std::string& tid,
                                     const ThreadTime& now) {
    const auto was = before.find(tid);
    if (was == before.end() || was->second.name != now.name || was->second.ns > now.ns ||
        was->second.slices > now.slices)
        return nullptr;
    return &was->second;
}

// The web process: the descendant whose name says so.
Result<pid_t> web_process_of(pid_t ui) {
    for (const pid_t child : talix::e2e::descendants_of(ui)) {
        std::string name;
        std::ifstream(fmt::format("/proc/{}/comm", child)) >> name;
        if (name.starts_with("WebKitWebProces")) return child;
    }
    return fail("no web process under the program");
}

// Starts `launch` and waits until its page answers `ready_script` with true.
Result<void> open_until_ready(DriverHarness& harness, const BrowserLaunch& launch, std::string_view ready_script,
                              std::chrono::seconds wait = WAIT) {
    TRY(harness.open_session(launch, WAIT));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto answer = harness.client().execute(ready_script, json::array());
        if (answer && answer->is_boolean() && answer->get<bool>()) return {};
        if (std::chrono::steady_clock::now() >= deadline) return fail(fmt::format("{} never got ready", launch.binary));
        std::this_thread::sleep_for(20ms);
    }
}

struct Figures {
    double web_first10s_ms = 0;
    double ui_ms_per_min = 0;
    double web_ms_per_min = 0;
    double scheduler_ms_per_min = 0;
    double unnamed_ms_per_min = 0;
    std::string busiest;
    std::string web_busiest;
};

Result<Figures> idle(DriverHarness& harness, const BrowserLaunch& launch, std::string_view ready_script) {
    TRY(open_until_ready(harness, launch, ready_script));
    auto programs = harness.programs_under_driver(launch.binary);
    if (programs.size() != 1) return fail(fmt::format("expected one {} process", launch.binary));
    const pid_t ui = programs.front();
    const pid_t web = TRY(web_process_of(ui));
    Figures f;
    const auto web_before = thread_times(web);
    std::this_thread::sleep_for(FIRST);
    std::map<std::string, double> web_by_name;
    for (const auto& [tid, t] : thread_times(web)) {
        const auto was = web_before.find(tid);
        const double ms = (t.ns - (was != web_before.end() ? was->second.ns : 0)) / 1e6;
        f.web_first10s_ms += ms;
        web_by_name[t.name] += ms;
    }
    for (const auto& [name, ms] : web_by_name)
        if (ms >= 1) f.web_busiest += fmt::format("{}={:.0f} ", name, ms);

    const auto before = thread_times(ui);
    const auto web_minute_before = thread_times(web);
    auto through = threads_through(std::vector<pid_t>{ui, web}, MINUTE);
    const auto& after = through[0];
    for (const auto& [tid, t] : through[1]) {
        const ThreadTime* was = same_thread_before(web_minute_before, tid, t);
        f.web_ms_per_min += (t.ns - (was != nullptr ? was->ns : 0)) / 1e6;
    }
    const std::string program_name = std::filesystem::path(launch.binary).filename().string().substr(0, 15);
    std::map<std::string, double> by_name;
    for (const auto& [tid, t] : after) {
        const ThreadTime* was = same_thread_before(before, tid, t);
        const double ms = (t.ns - (was != nullptr ? was->ns : 0)) / 1e6;
        f.ui_ms_per_min += ms;
        by_name[t.name] += ms;
        if (t.name == "talix-scheduler") f.scheduler_ms_per_min += ms;
        if (t.name == program_name && tid != std::to_string(ui)) f.unnamed_ms_per_min += ms;
    }
    for (const auto& [name, ms] : by_name)
        if (ms >= 0.5) f.busiest += fmt::format("{}={:.1f} ", name, ms);
    TRY(harness.close_session(launch.binary, WAIT));
    return f;
}

constexpr std::string_view TALIX_READY =
    "return document.readyState === 'complete' && typeof window.talix === 'object';";
constexpr std::string_view BARE_READY = "return document.readyState === 'complete';";

// Signs the test account in once through the program's window and closes
// it, then starts and closes the program once more: the first start after a
// sign-in still makes the tables of the account's first sync (the schema
// changes, so every kept connection reads it again once). The measured start
// is then a later warm start, as a used workspace has.
Result<void> sign_in_once(DriverHarness& harness, const BrowserLaunch& talix) {
    TRY(open_until_ready(harness, talix, TALIX_READY));
    {
        talix::test::ScopedEnv env;
        TRY(talix::e2e::sign_in_test_account(harness, env));
    }
    TRY(harness.close_session(talix.binary, WAIT));
    TRY(open_until_ready(harness, talix, TALIX_READY));
    return harness.close_session(talix.binary, WAIT);
}

// A harness with the real keyring and a workspace root, and the two launches
// measured beside each other.
struct WindowHarness {
    std::unique_ptr<DriverHarness> harness;
    BrowserLaunch talix;
    BrowserLaunch bare;
};

Result<WindowHarness> window_harness() {
    auto harness = TRY(DriverHarness::start({.keyring = true, .workspace_root = true}));
    return WindowHarness{std::move(harness),
                         {"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}},
                         {"bare-webview", talix::test::in_build_tree(BARE_WEBVIEW_BINARY), {"--automation"}}};
}

// As window_harness(), with the test account signed in once through the
// program's window.
Result<WindowHarness> signed_in_harness() {
    auto out = TRY(window_harness());
    TRY(sign_in_once(*out.harness, out.talix));
    return out;
}

// Runs `body` on a fresh harness from `make` each iteration; a harness that
// cannot be made skips the benchmark with its reason.
template <typename Body>
void on_harness(benchmark::State& state, Result<WindowHarness> (*make)(), Body&& body) {
    for (auto _ : state) {
        auto made = make();
        if (!made) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        body(*made->harness, made->talix, made->bare);
    }
}

template <typename Body>
void on_window(benchmark::State& state, Body&& body) {
    on_harness(state, window_harness, std::forward<Body>(body));
}

template <typename Body>
void on_signed_in(benchmark::State& state, Body&& body) {
    on_harness(state, signed_in_harness, std::forward<Body>(body));
}

void BM_IdleCpu_SignedInTalixOsVsBareWindow(benchmark::State& state) {
    on_signed_in(state, [&](DriverHarness& harness, const BrowserLaunch& talix, const BrowserLaunch& bare) {
        auto mine = idle(harness, talix, TALIX_READY);
        auto floor = idle(harness, bare, BARE_READY);
        if (!mine || !floor) {
            state.SkipWithError((mine ? floor.error() : mine.error()).c_str());
            return;
        }
        state.counters["talix_web_first10s_ms"] = mine->web_first10s_ms;
        state.counters["bare_web_first10s_ms"] = floor->web_first10s_ms;
        state.counters["talix_ui_ms_per_min"] = mine->ui_ms_per_min;
        state.counters["bare_ui_ms_per_min"] = floor->ui_ms_per_min;
        state.counters["talix_web_ms_per_min"] = mine->web_ms_per_min;
        state.counters["bare_web_ms_per_min"] = floor->web_ms_per_min;
        state.counters["scheduler_ms_per_min"] = mine->scheduler_ms_per_min;
        state.counters["unnamed_ms_per_min"] = mine->unnamed_ms_per_min;
        state.SetLabel("ui: " + mine->busiest + "| web first 10 s: " + mine->web_busiest);
    });
}
BENCHMARK(BM_IdleCpu_SignedInTalixOsVsBareWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same warm signed-in start with WebKit's compositor on, as on a desktop
// without the test display's WEBKIT_DISABLE_COMPOSITING_MODE: Xvfb offers
// GLX, so the compositor draws through Mesa's software GL (llvmpipe). Both
// WebKit child processes count here (the web process and, where WebKit starts
// one, the GPU process), each thread by name.
struct CompositedFigures {
    double first10s_ms = 0;
    double ms_per_min = 0;
    std::string first10s_threads;
    std::string minute_threads;
};

// The WebKit children of `ui` (web and GPU processes) by pid.
std::vector<pid_t> webkit_children_of(pid_t ui) {
    std::vector<pid_t> out;
    for (const pid_t child : talix::e2e::descendants_of(ui)) {
        std::string name;
        std::ifstream(fmt::format("/proc/{}/comm", child)) >> name;
        if (name.starts_with("WebKitWebProces") || name.starts_with("WebKitGPUProces")) out.push_back(child);
    }
    return out;
}

using ProcessThreads = std::map<pid_t, std::map<std::string, ThreadTime>>;

ProcessThreads webkit_thread_times(const std::vector<pid_t>& pids) {
    ProcessThreads out;
    for (const pid_t pid : pids) out[pid] = thread_times(pid);
    return out;
}

// Milliseconds spent between the two samples, in total and by process and
// thread name ("web:llvmpipe-0=…").
double spent_between(const ProcessThreads& before, const ProcessThreads& after, std::string& by_thread) {
    double total = 0;
    std::map<std::string, double> by_name;
    for (const auto& [pid, threads] : after) {
        std::string process;
        std::ifstream(fmt::format("/proc/{}/comm", pid)) >> process;
        const std::string prefix = process.starts_with("WebKitGPU") ? "gpu:" : "web:";
        const auto earlier = before.find(pid);
        for (const auto& [tid, t] : threads) {
            double was = 0;
            if (earlier != before.end())
                if (const auto found = earlier->second.find(tid); found != earlier->second.end()) was = found->second.ns;
            const double ms = (t.ns - was) / 1e6;
            total += ms;
            by_name[prefix + t.name] += ms;
        }
    }
    for (const auto& [name, ms] : by_name)
        if (ms >= 1) by_thread += fmt::format("{}={:.0f} ", name, ms);
    return total;
}

Result<CompositedFigures> composited_idle(DriverHarness& harness, const BrowserLaunch& launch,
                                          std::string_view ready_script) {
    TRY(open_until_ready(harness, launch, ready_script));
    auto programs = harness.programs_under_driver(launch.binary);
    if (programs.size() != 1) return fail(fmt::format("expected one {} process", launch.binary));
    const auto children = webkit_children_of(programs.front());
    if (children.empty()) return fail(fmt::format("no WebKit process under {}", launch.binary));
    CompositedFigures f;
    const auto ready = webkit_thread_times(children);
    std::this_thread::sleep_for(FIRST);
    const auto first = webkit_thread_times(children);
    f.first10s_ms = spent_between(ready, first, f.first10s_threads);
    std::this_thread::sleep_for(MINUTE);
    f.ms_per_min = spent_between(first, webkit_thread_times(children), f.minute_threads);
    TRY(harness.close_session(launch.binary, WAIT));
    return f;
}

void BM_IdleCpu_CompositedWebProcessVsBareWindow(benchmark::State& state) {
    for (auto _ : state) {
        talix::e2e::HarnessOptions options;
        options.keyring = true;
        options.workspace_root = true;
        // WebKit takes "0" as the setting unset: the compositor is on again.
        options.prepare = []() -> Result<std::vector<std::pair<std::string, std::string>>> {
            return std::vector<std::pair<std::string, std::string>>{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}};
        };
        auto harness = DriverHarness::start(std::move(options));
        if (!harness) {
            state.SkipWithError(harness.error().c_str());
            return;
        }
        const BrowserLaunch talix{"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}};
        const BrowserLaunch bare{"bare-webview", talix::test::in_build_tree(BARE_WEBVIEW_BINARY), {"--automation"}};
        const auto signed_in = sign_in_once(**harness, talix);
        if (!signed_in) {
            state.SkipWithError(signed_in.error().c_str());
            return;
        }
        auto mine = composited_idle(**harness, talix, TALIX_READY);
        auto floor = composited_idle(**harness, bare, BARE_READY);
        if (!mine || !floor) {
            state.SkipWithError((mine ? floor.error() : mine.error()).c_str());
            return;
        }
        state.counters["talix_webkit_first10s_ms"] = mine->first10s_ms;
        state.counters["bare_webkit_first10s_ms"] = floor->first10s_ms;
        state.counters["talix_webkit_ms_per_min"] = mine->ms_per_min;
        state.counters["bare_webkit_ms_per_min"] = floor->ms_per_min;
        state.SetLabel("first 10 s: " + mine->first10s_threads + "| minute: " + mine->minute_threads +
                       "| bare first 10 s: " + floor->first10s_threads);
    }
}
BENCHMARK(BM_IdleCpu_CompositedWebProcessVsBareWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

// The signed-in program with a trusted phone paired in an earlier session
// that has pulled what the desktop published at start (so the background
// peer sync runs its pass every 30 seconds and finds nothing to ring for),
// its UI process's idle minute by thread: CPU and wake-ups (the third field of schedstat, the times the
// thread was put on a CPU), beside the bare window's minute in the same run.
// Counters: *_ui_ms_per_min, *_ui_wakeups_per_min; the label lists every
// UI thread that woke, "name=ms/wakeups".
struct ThreadMinute {
    double ms = 0;
    double wakeups = 0;
    std::string threads;
    // The UI process's CPU in the 10 seconds after the page was ready.
    double first10s_ms = 0;
    // Of the minute, the scheduler worker's share.
    double scheduler_ms = 0;
};

// The UI threads' CPU and wake-ups between two readings, with the threads
// `listed` accepts (by their ms and wake-ups) named in the label.
ThreadMinute minute_between(const std::map<std::string, ThreadTime>& before,
                            const std::map<std::string, ThreadTime>& after,
                            const std::function<bool(double, double)>& listed) {
    ThreadMinute minute;
    std::map<std::string, std::pair<double, double>> by_name;
    for (const auto& [tid, t] : after) {
        const ThreadTime* was = same_thread_before(before, tid, t);
        const double ms = (t.ns - (was != nullptr ? was->ns : 0)) / 1e6;
        const double wakeups = t.slices - (was != nullptr ? was->slices : 0);
        minute.ms += ms;
        minute.wakeups += wakeups;
        if (t.name == "talix-scheduler") minute.scheduler_ms += ms;
        auto& named = by_name[t.name];
        named.first += ms;
        named.second += wakeups;
    }
    for (const auto& [name, run] : by_name)
        if (listed(run.first, run.second)) minute.threads += fmt::format("{}={:.1f}/{:.0f} ", name, run.first, run.second);
    return minute;
}

Result<ThreadMinute> idle_minute_by_thread(DriverHarness& harness, const BrowserLaunch& launch,
                                           std::string_view ready_script,
                                           const std::function<Result<void>()>& settled = {},
                                           const std::function<Result<void>()>& before_close = {}) {
    TRY(open_until_ready(harness, launch, ready_script));
    auto programs = harness.programs_under_driver(launch.binary);
    if (programs.size() != 1) return fail(fmt::format("expected one {} process", launch.binary));
    const pid_t ui = programs.front();
    // Past the start-up work, as the other measure waits.
    const auto ready = thread_times(ui);
    double first10s_ns = 0;
    for (const auto& [tid, t] : threads_through(ui, FIRST)) {
        const auto was = ready.find(tid);
        first10s_ns += t.ns - (was != ready.end() ? was->second.ns : 0);
    }
    if (settled) TRY(settled());
    const auto before = thread_times(ui);
    const auto after = threads_through(ui, MINUTE);
    // Every thread that ran in the minute is listed.
    ThreadMinute minute = minute_between(before, after, [](double, double wakeups) { return wakeups > 0; });
    minute.first10s_ms = first10s_ns / 1e6;
    if (before_close) TRY(before_close());
    TRY(harness.close_session(launch.binary, WAIT));
    return minute;
}

// Measures each of `measured` in turn, then the bare window's minute; the
// first that fails ends the run with its reason.
template <typename Measured, typename Measure>
Result<ThreadMinute> each_then_bare(std::vector<Measured>& measured, const Measure& measure, DriverHarness& harness,
                                    const BrowserLaunch& bare) {
    for (Measured& m : measured) TRY(measure(m));
    return idle_minute_by_thread(harness, bare, BARE_READY);
}

// One start of the program that is not measured, as a used workspace has
// had: what the last session left for the next start (a delivery to check)
// and what a first session does once (the first background sync's
// bookkeeping of a newly paired phone, 30 seconds after start) are done
// here, so the measured start finds the workspace as a user's is.
constexpr auto SETTLED = 40s;
Result<void> settling_start(DriverHarness& harness, const BrowserLaunch& talix) {
    TRY(open_until_ready(harness, talix, TALIX_READY, 5 * WAIT));
    std::this_thread::sleep_for(SETTLED);
    return harness.close_session(talix.binary, WAIT);
}

// The phone has pulled what the desktop published at start: its cursors
// stand at the head of every desktop stream and it has acknowledged every
// winning profile preference, as a phone that keeps up leaves them (one
// that stays behind is rung every 30 seconds by design).
Result<void> phone_caught_up(const std::filesystem::path& root) {
    auto db = TRY(talix::storage::Connection::open((root / "system" / "talix.db").string()));
    return db.exec(
        "INSERT OR REPLACE INTO ondova_continuity_cursors (owner_account_ref, device_id, stream_id, last_sequence, "
        "updated_at) SELECT owner_account_ref, 'device.ondova.bench.phone', stream_id, MAX(stream_sequence), "
        "'2026-01-01T00:00:00Z' FROM ondova_continuity_ledger WHERE origin_product = 'talix' GROUP BY "
        "owner_account_ref, stream_id; "
        "INSERT OR IGNORE INTO ondova_profile_preference_peer_receipts (owner_account_ref, device_id, record_id, "
        "acknowledged_at) SELECT owner_account_ref, 'device.ondova.bench.phone', record_id, '2026-01-01T00:00:00Z' "
        "FROM ondova_profile_preference_winners");
}

// A phone the account trusts, as pairing leaves it in the workspace.
Result<void> trust_a_phone(const std::filesystem::path& root) {
    auto db = TRY(talix::storage::Connection::open((root / "system" / "talix.db").string()));
    return db.exec(
        "INSERT OR IGNORE INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, "
        "kind, platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
        "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
        "trusted_by_device_id) VALUES ('account.7', 'trust.bench.phone', 'device.ondova.bench.phone', 'Phone', "
        "'ondova', 'phone', 'android', 'ed25519', 'key.bench.phone', 'AAAA', 'thumbprint.bench.phone', "
        "'runtime.bench.phone', 'android', '1', '[]', '[\"sync.pull\"]', 'trusted', 1, '2026-01-01T00:00:00Z', "
        "'device.talix.bench')");
}

void BM_IdleCpu_PairedPhoneByThreadVsBareWindow(benchmark::State& state) {
    on_window(state, [&](DriverHarness& harness, const BrowserLaunch& talix, const BrowserLaunch& bare) {
        const auto prepared = [&]() -> Result<void> {
            TRY(sign_in_once(harness, talix));
            if (!harness.workspace_root()) return fail("no workspace root");
            TRY(trust_a_phone(*harness.workspace_root()));
            // A phone paired in an earlier session.
            return settling_start(harness, talix);
        }();
        if (!prepared) {
            state.SkipWithError(prepared.error().c_str());
            return;
        }
        const std::filesystem::path root = *harness.workspace_root();
        auto mine = idle_minute_by_thread(harness, talix, TALIX_READY, [&] { return phone_caught_up(root); });
        auto floor = idle_minute_by_thread(harness, bare, BARE_READY);
        if (!mine || !floor) {
            state.SkipWithError((mine ? floor.error() : mine.error()).c_str());
            return;
        }
        state.counters["talix_ui_ms_per_min"] = mine->ms;
        state.counters["bare_ui_ms_per_min"] = floor->ms;
        state.counters["talix_ui_wakeups_per_min"] = mine->wakeups;
        state.counters["bare_ui_wakeups_per_min"] = floor->wakeups;
        state.SetLabel("talix: " + mine->threads + "| bare: " + floor->threads);
    });
}
BENCHMARK(BM_IdleCpu_PairedPhoneByThreadVsBareWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

// The program's idle minutes one after another from 10 s after its page was
// ready (the first minute after a start included), each beside the bare
// window's minute of the same number in the same run: signed in (range 0),
// and signed in with a trusted phone paired in an earlier session that has
// acknowledged nothing the desktop published (range 1; the background pass
// finds something pending on every pass). The minutes default to 7;
// TALIX_IDLE_MINUTES sets another count (1..30). Counters: talix_mN and
// bare_mN (UI process, ms of CPU in minute N), ratio_mN, max_ratio; the
// label lists each talix minute's threads, "name=ms/wakeups";
// talix_first10s_ms and bare_first10s_ms: the 10 s before the first minute.
int idle_minutes(int unless_set = 7) {
    const char* text = std::getenv("TALIX_IDLE_MINUTES");
    const int minutes = text != nullptr ? std::atoi(text) : unless_set;
    return minutes >= 1 && minutes <= 30 ? minutes : unless_set;
}

Result<std::vector<ThreadMinute>> minutes_by_thread(DriverHarness& harness, const BrowserLaunch& launch,
                                                    std::string_view ready_script, int minutes) {
    TRY(open_until_ready(harness, launch, ready_script));
    auto programs = harness.programs_under_driver(launch.binary);
    if (programs.size() != 1) return fail(fmt::format("expected one {} process", launch.binary));
    const pid_t ui = programs.front();
    std::vector<ThreadMinute> out;
    // The first 10 s after the page was ready (the start's own work) apart.
    const auto ready = thread_times(ui);
    auto before = threads_through(ui, FIRST);
    double first10s_ns = 0;
    for (const auto& [tid, t] : before) {
        const ThreadTime* was = same_thread_before(ready, tid, t);
        first10s_ns += t.ns - (was != nullptr ? was->ns : 0);
    }
    for (int i = 0; i < minutes; ++i) {
        auto after = threads_through(ui, MINUTE);
        // Seven minutes of labels: only the threads that cost something.
        ThreadMinute minute = minute_between(before, after, [](double ms, double) { return ms >= 0.2; });
        if (i == 0) minute.first10s_ms = first10s_ns / 1e6;
        out.push_back(std::move(minute));
        before = std::move(after);
    }
    TRY(harness.close_session(launch.binary, WAIT));
    return out;
}

// Each minute of the program beside the bare window's minute of the same
// number: talix_mN, bare_mN, ratio_mN and max_ratio, and the label of each
// talix minute's threads.
void report_minutes(benchmark::State& state, const std::vector<ThreadMinute>& mine,
                    const std::vector<ThreadMinute>& floor) {
    double worst = 0;
    std::string label;
    for (std::size_t i = 0; i < mine.size() && i < floor.size(); ++i) {
        const double ratio = mine[i].ms / std::max(floor[i].ms, 0.001);
        worst = std::max(worst, ratio);
        state.counters[fmt::format("talix_m{}", i + 1)] = mine[i].ms;
        state.counters[fmt::format("bare_m{}", i + 1)] = floor[i].ms;
        state.counters[fmt::format("ratio_m{}", i + 1)] = ratio;
        label += fmt::format("m{}: {}| ", i + 1, mine[i].threads);
    }
    state.counters["max_ratio"] = worst;
    state.SetLabel(label + "bare m1: " + (floor.empty() ? std::string() : floor.front().threads));
}

void BM_IdleCpu_MinuteByMinuteVsBareWindow(benchmark::State& state) {
    const bool phone = state.range(0) == 1;
    const int minutes = idle_minutes();
    on_signed_in(state, [&](DriverHarness& harness, const BrowserLaunch& talix, const BrowserLaunch& bare) {
        if (phone) {
            const auto prepared = [&]() -> Result<void> {
                if (!harness.workspace_root()) return fail("no workspace root");
                TRY(trust_a_phone(*harness.workspace_root()));
                return settling_start(harness, talix);
            }();
            if (!prepared) {
                state.SkipWithError(prepared.error().c_str());
                return;
            }
        }
        auto mine = minutes_by_thread(harness, talix, TALIX_READY, minutes);
        auto floor = minutes_by_thread(harness, bare, BARE_READY, minutes);
        if (!mine || !floor) {
            state.SkipWithError((mine ? floor.error() : mine.error()).c_str());
            return;
        }
        report_minutes(state, *mine, *floor);
        state.counters["talix_first10s_ms"] = mine->front().first10s_ms;
        state.counters["bare_first10s_ms"] = floor->front().first10s_ms;
    });
}
BENCHMARK(BM_IdleCpu_MinuteByMinuteVsBareWindow)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The signed-in program with a paired phone that pulls every 2 seconds, as
// the phone app does while it is open, over a workspace holding no events of
// that phone, then 24,000 and then 240,000 (appended between the measures by
// the push's own append, each push 1,000 signed events of a stream of its
// own, and verified by a start of their own that is not measured). The phone
// is paired through the real consume, pulls every desktop stream from its
// head (so every pull is empty but commits, as a caught-up phone's does,
// and the next scheduler tick runs in full) and keeps the cursors each
// reply gives. The UI process's minute by thread while it pulls, after the
// 10 seconds past the page's readiness; the bare window's minute beside it.
// Counters: none_ui_ms_per_min, many_ui_ms_per_min, tenfold_ui_ms_per_min,
// bare_ui_ms_per_min, many_ratio and tenfold_ratio (over none),
// pulls_tenfold (the phone's pulls in the tenfold minute), the stored phone
// events of each and *_ui_first10s_ms (the UI process in the 10 seconds
// after the page was ready, before the phone pulls); the label lists each
// minute's threads, "name=ms/wakeups".
constexpr int SYNCED_MANY = 24'000;
constexpr int SYNC_PUSH_SIZE = 1'000;
constexpr auto PULL_EVERY = 2s;
constexpr std::uint16_t CONTINUITY_PORT = 1456;

// A phone signed in the harness's private keyring and workspace; its events'
// signatures are real, so any verifier accepts what it appends here.
class AcceptingVerifier final : public talix::ondova::ledger::ContinuityTrustedDeviceVerifier {
public:
    Result<void> authorize_session(const talix::ondova::ledger::ContinuityAuthContext&) override { return {}; }
    Result<void> verify_request_signature(const talix::ondova::ledger::ContinuityAuthContext&,
                                          std::string_view) override {
        return {};
    }
    Result<void> verify_event_signature(const talix::ondova::ledger::ContinuityAuthContext&,
                                        const talix::ondova::ledger::ContinuityEventEnvelope&,
                                        std::string_view) override {
        return {};
    }
};

// Appends `count` events of the phone to the workspace at `root`, in pushes
// of SYNC_PUSH_SIZE, each a stream of its own numbered on from `next_stream`.
Result<void> append_phone_events(const std::filesystem::path& root, talix::bench::Phone& phone, int& next_stream,
                                 int count) {
    namespace ledger = talix::ondova::ledger;
    auto db = TRY(talix::workspace::open_database(root));
    const auto authority = TRY(talix::accounts::authority::active(db));
    talix::ondova::crypto::OsContinuityKeyStore keys;
    AcceptingVerifier verifier;
    const ledger::ContinuityAuthContext auth{phone.device_id, phone.session_id, phone.key_id, "proof"};
    for (; count > 0; ++next_stream) {
        const int size = std::min(count, SYNC_PUSH_SIZE);
        ledger::ContinuityPush push;
        push.protocol_id = std::string(ledger::PROTOCOL_ID);
        push.version = 1;
        push.message_type = "push";
        push.account_ref = phone.account_ref;
        push.request_id = fmt::format("request.synced.{}", next_stream);
        push.source_device_id = phone.device_id;
        push.stream_id = fmt::format("stream.synced.{}", next_stream);
        phone.stream = push.stream_id;
        std::optional<std::string> previous;
        for (int i = 1; i <= size; ++i) {
            push.events.push_back(phone.event(i, previous, 200));
            previous = push.events.back().integrity.content_hash;
        }
        const auto receipt = TRY(ledger::append_continuity_push_at(db, keys, push, auth, verifier,
                                                                    fmt::format("key.synced.{}", next_stream),
                                                                    authority, "2026-03-01T10:00:00Z"));
        if (receipt.accepted_event_ids.size() != static_cast<std::size_t>(size))
            return fail("the push was not accepted whole: " + receipt.status);
        count -= size;
    }
    return {};
}

Result<std::int64_t> phone_events_stored(const std::filesystem::path& root, const talix::bench::Phone& phone) {
    auto db = TRY(talix::storage::Connection::open((root / "system" / "talix.db").string(),
                                                   {.mode = talix::storage::OpenMode::ReadOnly}));
    const auto n = TRY(db.query_one("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE source_device_id = ?1",
                                    [](const talix::storage::Statement& row) { return row.column_int64(0); },
                                    phone.device_id));
    return n.value_or(0);
}

// The phone's pulls on a thread of its own (which stays in the harness's
// network): one every PULL_EVERY, each over a connection of its own, every
// cursor the one the last reply gave.
class PullingPhone {
public:
    PullingPhone(const talix::bench::Phone& phone, json cursors) : m_phone(phone), m_cursors(std::move(cursors)) {
        m_thread = std::thread([this] { run(); });
    }
    ~PullingPhone() { stop(); }

    // Stops the pulls; the first refused or unread one, if any.
    Result<void> stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard lock(m_mutex);
        if (!m_failure.empty()) return fail(m_failure);
        return {};
    }
    int pulls() const { return m_pulls.load(); }

private:
    void run() {
        // A request id is accepted once, whichever program start serves it.
        static std::atomic<int> requests{0};
        for (;;) {
            const std::string id = fmt::format("request.synced.pull.{}", ++requests);
            const json body = {{"protocolId", "corvantis.continuity.sync.v1"},
                               {"version", 1},
                               {"messageType", "pull"},
                               {"accountRef", m_phone.account_ref},
                               {"requestId", id},
                               {"requestingDeviceId", m_phone.device_id},
                               {"cursors", m_cursors},
                               {"limit", 100}};
            const auto reply = talix::bench::send_over_loopback(
                CONTINUITY_PORT,
                talix::bench::wire(m_phone.signed_request("/v1/continuity/sync/pull", body, id)));
            std::string failure;
            if (!reply || !reply->starts_with("HTTP/1.1 200")) {
                failure = "a pull was refused: " +
                          (reply ? reply->substr(0, reply->find('\r')) + " " + talix::bench::reply_body(*reply)
                                 : std::string("no reply"));
            } else {
                const json page = json::parse(talix::bench::reply_body(*reply), nullptr, false);
                if (page.is_discarded() || !page.contains("cursors")) {
                    failure = "a pull's reply did not read: " + reply->substr(0, 400);
                } else {
                    m_cursors = page["cursors"];
                    ++m_pulls;
                }
            }
            std::unique_lock lock(m_mutex);
            if (!failure.empty()) {
                m_failure = std::move(failure);
                return;
            }
            if (m_wake.wait_for(lock, PULL_EVERY, [&] { return m_stop; })) return;
        }
    }

    talix::bench::Phone m_phone;
    json m_cursors;
    std::atomic<int> m_pulls{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::string m_failure;
    std::thread m_thread;
};

// Every desktop stream of the account at its head, as cursors of a phone
// that has taken them all, and the same heads as that phone's acknowledged
// cursors (so the background pass finds nothing to ring for).
Result<json> caught_up_cursors(const std::filesystem::path& root, const talix::bench::Phone& phone) {
    auto db = TRY(talix::storage::Connection::open((root / "system" / "talix.db").string()));
    TRY(db.execute(
        "INSERT OR REPLACE INTO ondova_continuity_cursors (owner_account_ref, device_id, stream_id, last_sequence, "
        "updated_at) SELECT owner_account_ref, ?2, stream_id, MAX(stream_sequence), '2026-01-01T00:00:00Z' FROM "
        "ondova_continuity_ledger WHERE owner_account_ref = ?1 AND origin_product = 'talix' GROUP BY stream_id",
        phone.account_ref, phone.device_id));
    const auto heads = TRY(db.query_all(
        "SELECT stream_id, MAX(stream_sequence) FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND "
        "origin_product = 'talix' GROUP BY stream_id",
        [](const talix::storage::Statement& row) { return std::pair(row.column_text(0), row.column_int64(1)); },
        phone.account_ref));
    if (heads.empty()) return fail("the desktop published no stream to pull");
    json cursors = json::array();
    for (const auto& [stream, head] : heads)
        cursors.push_back({{"streamId", stream},
                           {"lastSequence", head},
                           {"lastEventId", nullptr},
                           {"lastHlc", nullptr},
                           {"opaque", "cursor_start"}});
    return cursors;
}

// The phone whose events the benchmarks deliver.
talix::bench::Phone synced_phone() {
    talix::bench::Phone phone;
    phone.account_ref = "account.7";
    phone.device_id = "device.ondova.synced";
    phone.key_id = "key.ondova.synced";
    return phone;
}

// Signs the test account in, pairs `phone` with it and starts the program
// once more, as a phone paired in an earlier session leaves the workspace.
// The pairing and later appends reach the harness's keyring through `env`.
Result<void> paired_in_an_earlier_session(DriverHarness& harness, const BrowserLaunch& talix,
                                          talix::test::ScopedEnv& env, talix::bench::Phone& phone) {
    TRY(sign_in_once(harness, talix));
    TRY(talix::e2e::use_harness_session(harness, env));
    {
        auto db = TRY(talix::workspace::open_database(*harness.workspace_root()));
        talix::bench::pair_phone(db, phone);
    }
    return settling_start(harness, talix);
}

void BM_IdleCpu_SyncingPhoneAtStoredEventsVsBareWindow(benchmark::State& state) {
    on_window(state, [&](DriverHarness& harness, const BrowserLaunch& talix, const BrowserLaunch& bare) {
        talix::test::ScopedEnv env;
        talix::bench::Phone phone = synced_phone();
        const auto prepared = paired_in_an_earlier_session(harness, talix, env, phone);
        if (!prepared) {
            state.SkipWithError(prepared.error().c_str());
            return;
        }
        const std::filesystem::path root = *harness.workspace_root();
        struct Measured {
            std::string name;
            int events = 0;
            ThreadMinute minute;
            std::int64_t stored = 0;
            int pulls = 0;
        };
        std::vector<Measured> measured(3);
        measured[0].name = "none";
        measured[1].name = "many";
        measured[1].events = SYNCED_MANY;
        measured[2].name = "tenfold";
        measured[2].events = 10 * SYNCED_MANY;
        int next_stream = 0;
        int appended = 0;
        const auto measure = [&](Measured& m) -> Result<void> {
            if (m.events > appended) {
                TRY(append_phone_events(root, phone, next_stream, m.events - appended));
                appended = m.events;
                TRY(settling_start(harness, talix));
            }
            m.stored = TRY(phone_events_stored(root, phone));
            std::optional<PullingPhone> pulling;
            m.minute = TRY(idle_minute_by_thread(
                harness, talix, TALIX_READY,
                [&]() -> Result<void> {
                    pulling.emplace(phone, TRY(caught_up_cursors(root, phone)));
                    // Its first pulls (each domain's first export) before the minute.
                    std::this_thread::sleep_for(3 * PULL_EVERY);
                    return {};
                },
                [&]() -> Result<void> {
                    if (!pulling) return fail("the phone never pulled");
                    m.pulls = pulling->pulls();
                    return pulling->stop();
                }));
            return {};
        };
        auto floor = each_then_bare(measured, measure, harness, bare);
        if (!floor) {
            state.SkipWithError(floor.error().c_str());
            return;
        }
        std::string label;
        for (const Measured& m : measured) {
            state.counters[m.name + "_ui_ms_per_min"] = m.minute.ms;
            state.counters[m.name + "_ui_first10s_ms"] = m.minute.first10s_ms;
            state.counters[m.name + "_phone_events"] = static_cast<double>(m.stored);
            label += m.name + ": " + m.minute.threads + "| ";
        }
        state.counters["bare_ui_ms_per_min"] = floor->ms;
        state.counters["many_ratio"] = measured[1].minute.ms / measured[0].minute.ms;
        state.counters["tenfold_ratio"] = measured[2].minute.ms / measured[0].minute.ms;
        state.counters["pulls_tenfold"] = measured[2].pulls;
        state.SetLabel(label + "bare: " + floor->threads);
    });
}
BENCHMARK(BM_IdleCpu_SyncingPhoneAtStoredEventsVsBareWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

// The signed-in program for a user who runs a coding-agent tool: HOME holds
// Claude Code's transcripts, first none, then 20 and then 200 sessions (a
// few KB each, spread over five working folders), which the program attaches
// by itself and indexes. Before each measured start with sessions, one start
// that is not measured runs until the index holds every transcript, read in
// full and projected into the account's memory, as an earlier session of the
// program leaves it; the measured start then finds nothing new, and its
// minute (after the 10 seconds past the page's readiness) is what every idle
// minute of such a user costs. The bare window's minute beside them.
// Counters, for none, sessions20 and sessions200: *_ui_ms_per_min,
// *_scheduler_ms_per_min (the scheduler worker's share of it),
// *_ui_first10s_ms, *_sessions_indexed (read after the minute, so the index
// still held them all); bare_ui_ms_per_min; *_ratio (over the bare window)
// and tenfold_ratio (200 sessions over 20). The label lists each minute's
// threads, "name=ms/wakeups".
constexpr std::string_view TRANSCRIPT_PROJECTS[] = {"billing", "web-shop", "infra", "notes-app", "data-pipeline"};

// A UUID of its own for every (session, line).
std::string transcript_uuid(int session, int line) {
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", 0x5e550000 + session, line, session % 0xfff,
                       line % 0xfff, 0xc0de0000ULL + static_cast<unsigned long long>(session) * 1000 + line);
}

// Claude Code names a working folder's transcripts folder after its path,
// every character but letters and digits turned into "-".
std::string claude_project_folder(const std::filesystem::path& cwd) {
    std::string out = cwd.string();
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return out;
}

// One session as Claude Code writes it: the prompt, then rounds of a reply,
// a tool call and its result (a file read, an edit, a test run), and a
// closing reply; each line carries the session, working folder, branch and
// version, and a reply the model and its usage.
std::string claude_transcript(int session, const std::filesystem::path& cwd, std::string_view project) {
    const std::string session_id = transcript_uuid(session, 0);
    std::string out;
    int line = 0;
    std::optional<std::string> parent;
    const auto stamp = [&] {
        return fmt::format("2026-02-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1 + session % 27, 8 + session % 10, line % 60,
                           (line * 7) % 60, (session * 37 + line) % 1000);
    };
    const auto write = [&](json entry) {
        const std::string id = transcript_uuid(session, ++line);
        entry["parentUuid"] = parent ? json(*parent) : json(nullptr);
        entry["isSidechain"] = false;
        entry["userType"] = "external";
        entry["cwd"] = cwd.string();
        entry["sessionId"] = session_id;
        entry["version"] = "2.0.14";
        entry["gitBranch"] = "main";
        entry["uuid"] = id;
        entry["timestamp"] = stamp();
        out += entry.dump() + "\n";
        parent = id;
    };
    const auto reply = [&](json content) {
        write({{"type", "assistant"},
               {"requestId", fmt::format("req_011CU{:016x}", session * 100 + line)},
               {"message",
                {{"id", fmt::format("msg_01{:020x}", session * 100 + line)},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", "claude-sonnet-4-5-20250929"},
                 {"content", std::move(content)},
                 {"stop_reason", nullptr},
                 {"stop_sequence", nullptr},
                 {"usage",
                  {{"input_tokens", 4},
                   {"cache_creation_input_tokens", 1800 + line},
                   {"cache_read_input_tokens", 14000 + 90 * line},
                   {"output_tokens", 120 + line},
                   {"service_tier", "standard"}}}}}});
    };
    const auto tool = [&](std::string_view name, json input, std::string result) {
        const std::string call = fmt::format("toolu_01{:020x}", session * 100 + line);
        reply(json::array({{{"type", "tool_use"}, {"id", call}, {"name", name}, {"input", std::move(input)}}}));
        write({{"type", "user"},
               {"message",
                {{"role", "user"},
                 {"content", json::array({{{"tool_use_id", call}, {"type", "tool_result"}, {"content", result}}})}}},
               {"toolUseResult", {{"stdout", result}, {"stderr", ""}, {"interrupted", false}}}});
    };
    const std::string file = fmt::format("{}/src/module_{}.py", cwd.string(), session % 7);
    std::string source;
    for (int i = 1; i <= 24; ++i)
        source += fmt::format("{:>6}\tdef step_{}(rows):  # {} keeps the rows of batch {}\n", i, i, project, session);
    write({{"type", "user"},
           {"message",
            {{"role", "user"},
             {"content", fmt::format("In {}, make step {} skip empty rows and add a test for it (task {}).", project,
                                     session % 24 + 1, session)}}}});
    reply(json::array({{{"type", "text"}, {"text", "I'll read the module first to see how the rows reach it."}}}));
    tool("Read", {{"file_path", file}}, source);
    reply(json::array({{{"type", "text"},
                        {"text", "The step takes the rows as they come. I'll filter the empty ones before the loop."}}}));
    tool("Edit",
         {{"file_path", file},
          {"old_string", "def step_1(rows):"},
          {"new_string", "def step_1(rows):\n    rows = [r for r in rows if r]"}},
         fmt::format("The file {} has been updated.", file));
    tool("Bash", {{"command", "python -m pytest -q tests"}, {"description", "Run the tests"}},
         fmt::format("........................ [100%]\n{} passed in 0.{}s", 24 + session % 9, 10 + session % 80));
    reply(json::array({{{"type", "text"},
                        {"text", fmt::format("Done: step {} now drops empty rows and the suite passes ({} tests).",
                                             session % 24 + 1, 24 + session % 9)}}}));
    return out;
}

// Sessions [from, to) under `home`, each in its project's transcripts folder.
Result<void> write_claude_sessions(const std::filesystem::path& home, int from, int to) {
    namespace fs = std::filesystem;
    for (int session = from; session < to; ++session) {
        const std::string_view project = TRANSCRIPT_PROJECTS[session % std::size(TRANSCRIPT_PROJECTS)];
        const fs::path cwd = home / "work" / std::string(project);
        const fs::path folder = home / ".claude" / "projects" / claude_project_folder(cwd);
        std::error_code error;
        fs::create_directories(cwd, error);
        if (!error) fs::create_directories(folder, error);
        if (error) return fail(fmt::format("could not make {}: {}", folder.string(), error.message()));
        std::ofstream out(folder / (transcript_uuid(session, 0) + ".jsonl"), std::ios::binary | std::ios::trunc);
        out << claude_transcript(session, cwd, project);
        if (!out.flush()) return fail("could not write a transcript under " + folder.string());
    }
    return {};
}

// The sessions the account's index holds in full: read to their end and
// projected into its memory as threads. None while the index is not made.
Result<std::int64_t> sessions_indexed(const std::filesystem::path& root) {
    const auto file = root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return std::int64_t{0};
    auto db = TRY(talix::storage::Connection::open(file.string(), {.mode = talix::storage::OpenMode::ReadOnly}));
    TRY(db.set_busy_timeout(5000));
    const auto n = TRY(db.query_one(
        "SELECT COUNT(*) FROM runtime_sessions WHERE source_state='present' AND turn_count>0 AND "
        "last_indexed_offset=bytes AND projection_version=1",
        [](const talix::storage::Statement& row) { return row.column_int64(0); }));
    return n.value_or(0);
}

// A start that is not measured, ended once the index holds `sessions`.
Result<void> indexing_start(DriverHarness& harness, const BrowserLaunch& talix, const std::filesystem::path& root,
                            std::int64_t sessions) {
    const auto deadline = std::chrono::steady_clock::now() + 5 * WAIT;
    TRY(open_until_ready(harness, talix, TALIX_READY, 5 * WAIT));
    std::string last = "no reading";
    for (;;) {
        // The index is made by the program; until then a reading may fail.
        auto indexed = sessions_indexed(root);
        if (indexed && *indexed == sessions) break;
        last = indexed ? fmt::format("{} sessions", *indexed) : indexed.error();
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("the index never held {} sessions (last: {})", sessions, last));
        std::this_thread::sleep_for(100ms);
    }
    return harness.close_session(talix.binary, WAIT);
}

void BM_IdleCpu_CodingAgentSessionsVsBareWindow(benchmark::State& state) {
    on_signed_in(state, [&](DriverHarness& harness, const BrowserLaunch& talix, const BrowserLaunch& bare) {
        const std::filesystem::path home = harness.root() / "home";
        const std::filesystem::path root = *harness.workspace_root();
        struct Measured {
            std::string name;
            int sessions = 0;
            ThreadMinute minute;
            std::int64_t indexed = 0;
        };
        std::vector<Measured> measured{{"none", 0, {}, 0}, {"sessions20", 20, {}, 0}, {"sessions200", 200, {}, 0}};
        int written = 0;
        const auto measure = [&](Measured& m) -> Result<void> {
            if (m.sessions > written) {
                TRY(write_claude_sessions(home, written, m.sessions));
                written = m.sessions;
                TRY(indexing_start(harness, talix, root, m.sessions));
            }
            m.minute = TRY(idle_minute_by_thread(harness, talix, TALIX_READY));
            m.indexed = TRY(sessions_indexed(root));
            if (m.indexed != m.sessions)
                return fail(fmt::format("after the minute the index held {} of {} sessions", m.indexed, m.sessions));
            return {};
        };
        auto floor = each_then_bare(measured, measure, harness, bare);
        if (!floor) {
            state.SkipWithError(floor.error().c_str());
            return;
        }
        std::string label;
        for (const Measured& m : measured) {
            state.counters[m.name + "_ui_ms_per_min"] = m.minute.ms;
            state.counters[m.name + "_scheduler_ms_per_min"] = m.minute.scheduler_ms;
            state.counters[m.name + "_ui_first10s_ms"] = m.minute.first10s_ms;
            state.counters[m.name + "_sessions_indexed"] = static_cast<double>(m.indexed);
            state.counters[m.name + "_ratio"] = m.minute.ms / floor->ms;
            label += m.name + ": " + m.minute.threads + "| ";
        }
        state.counters["bare_ui_ms_per_min"] = floor->ms;
        state.counters["tenfold_ratio"] = measured[2].minute.ms / measured[1].minute.ms;
        state.SetLabel(label + "bare: " + floor->threads);
    });
}
BENCHMARK(BM_IdleCpu_CodingAgentSessionsVsBareWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The fsyncs of one start of the program, counted by strace over the
// program and every thread it makes, from its start until FSYNC_SETTLE
// after start-up ended (the page's first command answers once it has).
struct StartFsyncs {
    int count = 0;
    std::string by_file;  // "talix.db-wal=2 system/=1 "
};
constexpr auto FSYNC_SETTLE = 3s;
constexpr auto START_WAIT = std::chrono::milliseconds(5min);

Result<StartFsyncs> fsyncs_of_a_start(DriverHarness& harness, const BrowserLaunch& talix, int n) {
    const auto trace = harness.root() / fmt::format("fsyncs-{}.trace", n);
    const auto wrapper = harness.root() / fmt::format("fsyncs-{}.sh", n);
    {
        // -D: the program keeps the wrapper's process, so the driver ends
        // it as it ends an unwrapped one. --seccomp-bpf: only the traced
        // calls stop the program, not every call it makes.
        std::ofstream out(wrapper);
        out << "#!/bin/sh\nexec strace -D -f --seccomp-bpf -qq -y "
               "-e trace=fsync,fdatasync,sync_file_range,syncfs,msync -o '"
            << trace.string() << "' '" << talix.binary << "' \"$@\"\n";
        if (!out) return fail("the strace wrapper could not be written");
    }
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    TRY(open_until_ready(harness, {talix.browser_name, wrapper.string(), talix.arguments}, TALIX_READY, 5 * WAIT));
    // Traced, the start that verifies 240,000 events takes over a minute.
    TRY(harness.client().set_script_timeout(START_WAIT));
    auto ended = harness.client().execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.talix.invoke('read_workspace_repair_status', {}).then(() => done(true), (e) => done(String(e)));",
        json::array());
    if (!ended) return fail(ended.error());
    if (*ended != true) return fail("start-up did not end ready: " + ended->dump());
    std::this_thread::sleep_for(FSYNC_SETTLE);
    TRY(harness.close_session(talix.binary, WAIT));
    // strace writes its last lines as the program's threads end.
    std::this_thread::sleep_for(1s);
    std::ifstream in(trace);
    if (!in) return fail("strace wrote no trace (is strace installed?)");
    StartFsyncs out;
    std::map<std::string, int> by_file;
    for (std::string line; std::getline(in, line);) {
        const auto open = line.find("sync");
        const auto from = line.find('<', open);
        const auto to = line.find('>', from);
        if (open == std::string::npos || from == std::string::npos || to == std::string::npos) continue;
        const std::filesystem::path file(line.substr(from + 1, to - from - 1));
        ++out.count;
        ++by_file[std::filesystem::is_directory(file) ? file.filename().string() + "/" : file.filename().string()];
    }
    for (const auto& [file, count] : by_file) out.by_file += fmt::format("{}={} ", file, count);
    return out;
}

}  // namespace

// Fsyncs of warm starts of a used workspace with a paired phone (target: at
// most 4 each): the first start after the phone delivered 24,000 events (it
// verifies them and clears the change log) and three later starts; then the
// same after it delivered more, to 240,000. One harness for both, as the
// benchmark's process keeps its keyring connection to the harness's bus.
// Counters: first_start_fsyncs_at_<events>, later_start_fsyncs_max; the
// label names each start's fsyncs by file. Needs strace.
void BM_WarmStartFsyncs_AfterADeliveryAndLater(benchmark::State& state) {
    on_window(state, [&](DriverHarness& harness, const BrowserLaunch& talix, const BrowserLaunch&) {
        talix::test::ScopedEnv env;
        talix::bench::Phone phone = synced_phone();
        int next_stream = 0;
        const auto prepared = paired_in_an_earlier_session(harness, talix, env, phone);
        if (!prepared) {
            state.SkipWithError(prepared.error().c_str());
            return;
        }
        std::string label;
        int later_max = 0;
        int delivered = 0;
        int n = 0;
        for (const int events : {SYNCED_MANY, 10 * SYNCED_MANY}) {
            const auto appended = append_phone_events(*harness.workspace_root(), phone, next_stream,
                                                      events - delivered);
            if (!appended) {
                state.SkipWithError(appended.error().c_str());
                return;
            }
            delivered = events;
            label += fmt::format("at {}: ", events);
            for (int start = 0; start < 4; ++start, ++n) {
                auto counted = fsyncs_of_a_start(harness, talix, n);
                if (!counted) {
                    const auto error = fmt::format("at {} events, start {}: {}", events, start + 1, counted.error());
                    state.SkipWithError(error.c_str());
                    return;
                }
                if (start == 0) state.counters[fmt::format("first_start_fsyncs_at_{}", events)] = counted->count;
                else later_max = std::max(later_max, counted->count);
                label += fmt::format("{} {}({}) ", start == 0 ? "first" : "later", counted->count, counted->by_file);
            }
        }
        state.counters["later_start_fsyncs_max"] = later_max;
        state.SetLabel(label);
    });
}
BENCHMARK(BM_WarmStartFsyncs_AfterADeliveryAndLater)->Iterations(1)->Unit(benchmark::kMillisecond);

namespace {

// A harness whose programs reach an account service stand-in (the test
// account's sign-in) and an OpenAI stand-in on loopback (its model list and
// the provider check's one plain completion), so one session can sign in
// and set up a provider with its live check as a user does.
struct SessionStandins {
    std::unique_ptr<talix::test::AccountServiceStandin> accounts;
    std::unique_ptr<talix::test::HttpServer> provider;
};

Result<WindowHarness> standin_harness(SessionStandins& standins) {
    auto harness = TRY(DriverHarness::start(
        {.keyring = true,
         .workspace_root = true,
         .prepare = [&standins]() -> Result<std::vector<std::pair<std::string, std::string>>> {
             standins.accounts = TRY(talix::test::AccountServiceStandin::start());
             standins.provider = TRY(talix::test::HttpServer::start_https([](talix::test::HttpExchange& exchange) {
                 json body;
                 if (talix::e2e::openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini"}, body)) return;
                 exchange.respond({.status = 404, .headers = {}, .body = "no streams here"});
             }));
             return std::vector<std::pair<std::string, std::string>>{
                 {"TALIX_ACCOUNT_SERVICE_URL", standins.accounts->base_url()},
                 {"TALIX_ACCOUNT_SERVICE_CA_FILE", standins.accounts->ca_file().string()},
                 {"TALIX_OPENAI_API_URL", fmt::format("https://127.0.0.1:{}", standins.provider->port())},
                 {"TALIX_OPENAI_API_CA_FILE", standins.provider->ca_file().string()}};
         }}));
    return WindowHarness{std::move(harness),
                         {"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}},
                         {"bare-webview", talix::test::in_build_tree(BARE_WEBVIEW_BINARY), {"--automation"}}};
}

// The page's own command, answered or refused.
Result<json> page_invoke(DriverHarness& harness, std::string_view name, const json& args) {
    auto answer = TRY(harness.client().execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.talix.invoke(arguments[0], arguments[1]).then("
        "  (v) => done({ok: true, value: typeof v === 'string' ? JSON.parse(v) : v}),"
        "  (e) => done({ok: false, error: String(e)}));",
        json::array({std::string(name), args})));
    if (!answer.is_object() || !answer.value("ok", false))
        return fail(fmt::format("{} was refused: {}", name, answer.dump()));
    return answer["value"];
}

}  // namespace

// Fsyncs of the first and second warm start after the one session a new
// user has: the program's first start, in which the user signs in, pairs a
// phone, sets up a provider with its live check (an OpenAI stand-in) and
// the program indexes a coding-agent tool's transcripts (three Claude Code
// sessions in HOME), and then quits. Each counted start is ended as the
// other benchmarks end theirs (the driver kills it). Target: at most 4 at
// every warm start. Counters:
// first_start_fsyncs, second_start_fsyncs; the label names them by file.
// Needs strace.
void BM_WarmStartFsyncs_AfterAProviderSession(benchmark::State& state) {
    for (auto _ : state) {
        SessionStandins standins;
        auto made = standin_harness(standins);
        if (!made) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        DriverHarness& harness = *made->harness;
        const BrowserLaunch& talix = made->talix;
        talix::test::ScopedEnv env;
        talix::bench::Phone phone = synced_phone();
        const std::filesystem::path root = *harness.workspace_root();
        constexpr int SESSIONS = 3;
        const auto session = [&]() -> Result<void> {
            TRY(write_claude_sessions(harness.root() / "home", 0, SESSIONS));
            TRY(open_until_ready(harness, talix, TALIX_READY, 5 * WAIT));
            TRY(page_invoke(harness, "sign_in_account",
                            {{"input", {{"handle", "ada@example.com"}, {"password", "correct horse battery"}}}}));
            TRY(talix::e2e::use_harness_session(harness, env));
            {
                auto db = TRY(talix::workspace::open_database(root));
                talix::bench::pair_phone(db, phone);
            }
            TRY(page_invoke(harness, "save_provider_setup",
                            {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", "sk-bench-key"}}}}));
            const json verified = TRY(page_invoke(harness, "verify_ruvek_provider", json::object()));
            if (!verified.value("ok", false)) return fail("the provider check failed: " + verified.dump());
            const auto deadline = std::chrono::steady_clock::now() + 5 * WAIT;
            while (TRY(sessions_indexed(root)) != SESSIONS) {
                if (std::chrono::steady_clock::now() >= deadline) return fail("the transcripts were never indexed");
                std::this_thread::sleep_for(100ms);
            }
            // What a session leaves to its background (the pairing's
            // bookkeeping, the publishing of what it changed) is done
            // before the user quits it, as a user does (its exit steps
            // run; deleting the session would kill it).
            std::this_thread::sleep_for(SETTLED);
            TRY(harness.quit_session(talix.binary, WAIT));
            return phone_caught_up(root);
        };
        if (auto prepared = session(); !prepared) {
            state.SkipWithError(prepared.error().c_str());
            return;
        }
        std::string label;
        for (int start = 0; start < 2; ++start) {
            auto counted = fsyncs_of_a_start(harness, talix, 100 + start);
            if (!counted) {
                const auto error = fmt::format("start {}: {}", start + 1, counted.error());
                state.SkipWithError(error.c_str());
                return;
            }
            state.counters[start == 0 ? "first_start_fsyncs" : "second_start_fsyncs"] = counted->count;
            label += fmt::format("{} {}({}) ", start == 0 ? "first" : "second", counted->count, counted->by_file);
        }
        state.SetLabel(label);
    }
}
BENCHMARK(BM_WarmStartFsyncs_AfterAProviderSession)->Iterations(1)->Unit(benchmark::kMillisecond);

// The signed-in program left alone while its session is renewed: the user
// signs in through the page against the account service stand-in (its own
// authority given by TALIX_ACCOUNT_SERVICE_CA_FILE, as a private deployment
// is) with sessions of a 120-second access lifetime, so the refresh thread
// renews one about every 90 seconds; the program is started again (a warm
// start with the stored session) and its minutes are read one after another
// from 10 s after its page was ready, each beside the bare window's minute
// of the same number in the same run. TALIX_IDLE_MINUTES sets how many (1 to
// 30, 4 unless set). The argument is the access lifetime in seconds: 120
// renews about every 90 s, 3600 renews nothing while measured (the signed-in
// program's own minutes, apart from what a renewal costs). Counters:
// talix_mN, bare_mN, ratio_mN, max_ratio, refreshes (renewals the stand-in
// answered while the program was measured); the label lists each talix
// minute's threads, "name=ms/wakeups".
void BM_IdleCpu_RefreshMinutesVsBareWindow(benchmark::State& state) {
    const int minutes = idle_minutes(4);
    const int access_lifetime = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SessionStandins standins;
        auto made = standin_harness(standins);
        if (!made) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        DriverHarness& harness = *made->harness;
        standins.accounts->set_access_lifetime(access_lifetime);
        const auto signed_in = [&]() -> Result<void> {
            TRY(open_until_ready(harness, made->talix, TALIX_READY, 5 * WAIT));
            TRY(page_invoke(harness, "sign_in_account",
                            {{"input", {{"handle", "ada@example.com"}, {"password", "correct horse battery"}}}}));
            return harness.quit_session(made->talix.binary, WAIT);
        }();
        if (!signed_in) {
            state.SkipWithError(signed_in.error().c_str());
            return;
        }
        using Route = talix::test::AccountServiceStandin::Route;
        const std::size_t refreshes_before = standins.accounts->requests(Route::refresh);
        auto mine = minutes_by_thread(harness, made->talix, TALIX_READY, minutes);
        const std::size_t refreshes = standins.accounts->requests(Route::refresh) - refreshes_before;
        auto floor = minutes_by_thread(harness, made->bare, BARE_READY, minutes);
        if (!mine || !floor) {
            state.SkipWithError((mine ? floor.error() : mine.error()).c_str());
            return;
        }
        report_minutes(state, *mine, *floor);
        state.counters["refreshes"] = static_cast<double>(refreshes);
    }
}
BENCHMARK(BM_IdleCpu_RefreshMinutesVsBareWindow)
    ->ArgName("access_lifetime_s")
    ->Arg(120)
    ->Arg(3600)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
