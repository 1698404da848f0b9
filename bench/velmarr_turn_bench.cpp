// A Velmarr turn whose stand-in agent prints 10,000 partial-message lines,
// next to the floor of a plain loop that appends the same number of lines to
// a file with one fdatasync per line (what recording each line durably
// costs at least). Counters: lines/s of both and their ratio; stdout-to-
// stored latency per line; the longest and mean state-lock hold of a poller
// copying new events every millisecond while the turn streams. A second
// benchmark measures cancel-to-confirmed for an agent whose group ignores
// SIGTERM.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "process/command.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "velmarr/governor.h"
#include "velmarr/owned_process.h"
#include "velmarr/runtime.h"
#include "velmarr/state/conversation.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"
#include "velmarr/turn.h"

namespace {

using namespace talix;
using namespace talix::velmarr;
using Clock = std::chrono::steady_clock;

constexpr int LINES = 10000;

double floor_lines_per_second(const std::filesystem::path& dir) {
    const auto path = dir / "floor.jsonl";
    const std::string line =
        R"({"at":1,"kind":"assistant_delta","seq":1,"sessionId":"s-1","text":"x"})"
        "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    const auto start = Clock::now();
    for (int i = 0; i < LINES; ++i) {
        if (::write(fd, line.data(), line.size()) < 0 || ::fdatasync(fd) != 0) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return LINES / seconds;
}

void BM_TurnOfTenThousandLines(benchmark::State& state) {
    auto dir = talix::test::TempDir::create("talix-velmarr-bench");
    const auto root = dir->path() / "workspace";
    const auto standin = dir->path() / "standin";
    const auto project = dir->path() / "project";
    std::filesystem::create_directories(standin);
    std::filesystem::create_directories(project);
    std::ofstream(standin / "mode") << "flood";
    ::setenv("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT).c_str(), 1);
    ::setenv("STANDIN_DIR", standin.c_str(), 1);
    ::setenv("STANDIN_LINES", std::to_string(LINES).c_str(), 1);

    double turn_lines = 0, floor_lines = 0, max_hold_us = 0, mean_hold_us = 0, latency_us = 0;
    int rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(root);
        const auto paths = StatePaths::under_workspace(root);
        std::filesystem::create_directories(paths.state_dir);
        VelmarrStore store = VelmarrStore::fresh();
        SessionRecord record;
        record.owner_account_ref = "acct-1";
        record.session.id = "s-1";
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.project_path = project.string();
        record.session.status = "idle";
        QueuedTurn turn;
        turn.request_id = "r-1";
        turn.text = "flood";
        record.pending_turns = {turn};
        store.sessions = {{"s-1", record}};
        (void)persist_store(paths.state_file, store);
        RuntimeOptions options;
        options.consent = []() -> Result<bool> { return true; };
        auto runtime = *VelmarrRuntime::create(root, nullptr, std::move(options));
        floor_lines += floor_lines_per_second(dir->path());
        state.ResumeTiming();

        std::atomic<bool> done{false};
        std::uint64_t polls = 0;
        double hold_total = 0, hold_max = 0;
        std::thread poller([&] {
            std::uint64_t cursor = 0;
            while (!done.load()) {
                (void)runtime->state().with_locked([&](VelmarrStore& s) {
                    const auto begin = Clock::now();
                    auto events = events_after(s, "acct-1", "s-1", cursor);
                    if (events && !events->empty()) cursor = event_seq(events->back()).value_or(cursor);
                    const double held = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
                    hold_total += held;
                    hold_max = std::max(hold_max, held);
                    ++polls;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto start = Clock::now();
        (void)start_queued_batch(*runtime, "acct-1", "s-1");
        for (;;) {
            std::string status;
            (void)runtime->state().with_locked([&](VelmarrStore& s) { status = s.sessions.at("s-1").session.status; });
            if (status != "working") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        done = true;
        poller.join();
        turn_lines += LINES / seconds;
        latency_us += seconds * 1e6 / LINES;
        max_hold_us = std::max(max_hold_us, hold_max);
        mean_hold_us += polls ? hold_total / polls : 0;
        ++rounds;
        state.PauseTiming();
        while (!runtime->active_run_sessions()->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
    state.counters["turn_lines_per_s"] = turn_lines / rounds;
    state.counters["floor_lines_per_s"] = floor_lines / rounds;
    state.counters["turn_to_floor_ratio"] = (turn_lines / rounds) / (floor_lines / rounds);
    state.counters["stdout_to_stored_us_per_line"] = latency_us / rounds;
    state.counters["state_lock_hold_max_us"] = max_hold_us;
    state.counters["state_lock_hold_mean_us"] = mean_hold_us / rounds;
}
BENCHMARK(BM_TurnOfTenThousandLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CancelToConfirmed(benchmark::State& state) {
    auto governor = std::make_shared<ResourceGovernor>();
    for (auto _ : state) {
        state.PauseTiming();
        LaunchControl control;
        std::atomic<bool> cancel{false};
        process::Command command("/bin/sh");
        command.args({"-c", "trap '' TERM; sleep 600 & echo go; while :; do sleep 1; done"});
        auto outcome = launch_owned_process(*governor, command, cancel, [] { return true; }, control);
        auto& launched = std::get<LaunchedProcess>(outcome);
        char c;
        while (::read(launched.stdout_fd.get(), &c, 1) == 1 && c != '\n') {
        }
        state.ResumeTiming();
        (void)control.request_cancellation(cancel);
        auto handle = control.wait_for_owned_or_exited(STOP_CONFIRMATION);
        if (handle && *handle) (void)(*handle)->terminate_and_confirm(STOP_CONFIRMATION);
    }
}
BENCHMARK(BM_CancelToConfirmed)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
