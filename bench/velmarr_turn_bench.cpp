// A Velmarr turn whose stand-in agent prints 10,000 partial-message lines,
// next to the floor of a plain loop that appends the same number of lines to
// a file with one fdatasync per line (what recording each line durably
// costs at least). Counters: lines/s of both and their ratio; the turn's
// time per line; for a poller copying new events every millisecond while
// the turn streams, its longest and mean wait for the state lock (the
// recorder's hold) and its own hold. A second benchmark times single lines
// from the agent's standard output to the stored event; a third measures
// cancel-to-confirmed for an agent whose group ignores SIGTERM.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

// The floor: the same number of lines appended with fdatasync each; lines
// per second, or why they could not all be written.
Result<double> floor_lines_per_second(const std::filesystem::path& dir) {
    const auto path = dir / "floor.jsonl";
    const std::string line =
        R"({"at":1,"kind":"assistant_delta","seq":1,"sessionId":"s-1","text":"x"})"
        "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail("the floor's file could not be opened: " + path.string());
    const auto start = Clock::now();
    for (int i = 0; i < LINES; ++i) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
            ::close(fd);
            return fail("the floor's line " + std::to_string(i) + " could not be written");
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return LINES / seconds;
}

// A fresh workspace whose one session "s-1" has the turn "flood" queued for
// the stand-in agent; the runtime over it, dispatch acknowledged.
std::shared_ptr<VelmarrRuntime> runtime_with_a_queued_turn(const std::filesystem::path& root,
                                                           const std::filesystem::path& project) {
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
    return *VelmarrRuntime::create(root, nullptr, std::move(options));
}

// Points the stand-in agent at `standin` in the given mode.
void use_standin(const std::filesystem::path& standin, std::string_view mode) {
    std::filesystem::create_directories(standin);
    std::ofstream(standin / "mode") << mode;
    ::setenv("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT).c_str(), 1);
    ::setenv("STANDIN_DIR", standin.c_str(), 1);
}

void wait_until_no_run(VelmarrRuntime& runtime) {
    while (!runtime.active_run_sessions()->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_TurnOfTenThousandLines(benchmark::State& state) {
    auto dir = talix::test::TempDir::create("talix-velmarr-bench");
    const auto root = dir->path() / "workspace";
    const auto project = dir->path() / "project";
    std::filesystem::create_directories(project);
    use_standin(dir->path() / "standin", "flood");
    ::setenv("STANDIN_LINES", std::to_string(LINES).c_str(), 1);

    double turn_lines = 0, floor_lines = 0, max_hold_us = 0, mean_hold_us = 0, max_wait_us = 0, mean_wait_us = 0;
    double us_per_line = 0;
    int rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto runtime = runtime_with_a_queued_turn(root, project);
        const auto floor = floor_lines_per_second(dir->path());
        if (!floor) {
            state.SkipWithError(floor.error().c_str());
            return;
        }
        floor_lines += *floor;
        state.ResumeTiming();

        // The poll of velmarr_events: the new events copied under the state
        // lock every millisecond. Its wait for the lock is how long the
        // recorder held it; its own hold is what it costs the recorder.
        std::atomic<bool> done{false};
        std::uint64_t polls = 0;
        double hold_total = 0, hold_max = 0, wait_total = 0, wait_max = 0;
        std::thread poller([&] {
            std::uint64_t cursor = 0;
            while (!done.load()) {
                const auto asked = Clock::now();
                (void)runtime->state().with_locked([&](VelmarrStore& s) {
                    const auto begin = Clock::now();
                    auto events = events_after(s, "acct-1", "s-1", cursor);
                    if (events && !events->empty()) cursor = event_seq(events->back()).value_or(cursor);
                    const double waited = std::chrono::duration<double, std::micro>(begin - asked).count();
                    const double held = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
                    wait_total += waited;
                    wait_max = std::max(wait_max, waited);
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
        us_per_line += seconds * 1e6 / LINES;
        max_hold_us = std::max(max_hold_us, hold_max);
        mean_hold_us += polls ? hold_total / polls : 0;
        max_wait_us = std::max(max_wait_us, wait_max);
        mean_wait_us += polls ? wait_total / polls : 0;
        ++rounds;
        state.PauseTiming();
        wait_until_no_run(*runtime);
        state.ResumeTiming();
    }
    state.counters["turn_lines_per_s"] = turn_lines / rounds;
    state.counters["floor_lines_per_s"] = floor_lines / rounds;
    state.counters["turn_to_floor_ratio"] = (turn_lines / rounds) / (floor_lines / rounds);
    state.counters["turn_us_per_line"] = us_per_line / rounds;
    state.counters["poll_hold_max_us"] = max_hold_us;
    state.counters["poll_hold_mean_us"] = mean_hold_us / rounds;
    state.counters["poll_wait_max_us"] = max_wait_us;
    state.counters["poll_wait_mean_us"] = mean_wait_us / rounds;
}
BENCHMARK(BM_TurnOfTenThousandLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Stdout-to-stored latency of one line: the stand-in relays what is written
// to its FIFO, and each line is timed from the write until its event is in
// the session (looked at without pause), one line in flight at a time.
void BM_LineStdoutToStored(benchmark::State& state) {
    constexpr int SAMPLES = 500;
    auto dir = talix::test::TempDir::create("talix-velmarr-bench");
    const auto root = dir->path() / "workspace";
    const auto project = dir->path() / "project";
    const auto standin = dir->path() / "standin";
    std::filesystem::create_directories(project);
    use_standin(standin, "relay");
    const std::string line =
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})"
        "\n";
    std::vector<double> latencies;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(standin / "feed");
        ::mkfifo((standin / "feed").c_str(), 0600);
        auto runtime = runtime_with_a_queued_turn(root, project);
        (void)start_queued_batch(*runtime, "acct-1", "s-1");
        // The stand-in opens its end once it has read its instruction.
        int feed = -1;
        for (const auto deadline = Clock::now() + std::chrono::seconds(10); feed < 0 && Clock::now() < deadline;) {
            feed = ::open((standin / "feed").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (feed < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (feed >= 0) ::fcntl(feed, F_SETFL, 0);
        auto stored = [&] {
            std::size_t count = 0;
            (void)runtime->state().with_locked([&](VelmarrStore& s) { count = s.sessions.at("s-1").events.size(); });
            return count;
        };
        // The turn's own opening events are in before the first sample.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.ResumeTiming();
        for (int i = 0; i < SAMPLES && feed >= 0; ++i) {
            const std::size_t before = stored();
            const auto written = Clock::now();
            if (::write(feed, line.data(), line.size()) < 0) break;
            while (stored() == before) std::this_thread::yield();
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - written).count());
        }
        state.PauseTiming();
        if (feed >= 0) ::close(feed);
        wait_until_no_run(*runtime);
        state.ResumeTiming();
    }
    std::sort(latencies.begin(), latencies.end());
    double total = 0;
    for (double l : latencies) total += l;
    if (!latencies.empty()) {
        state.counters["stdout_to_stored_mean_us"] = total / latencies.size();
        state.counters["stdout_to_stored_p50_us"] = latencies[latencies.size() / 2];
        state.counters["stdout_to_stored_p99_us"] = latencies[latencies.size() * 99 / 100];
    }
}
BENCHMARK(BM_LineStdoutToStored)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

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
