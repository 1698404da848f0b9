// The quiet minute of the folder watcher with 50 and with 50,000 files, beside
// a bare loop, in one run.
//
// Each tree (files of a few bytes, 100 to a directory) is made in a temporary
// folder; the index the watcher compares with holds every file as it is (held
// in memory, as the watcher's tests hold it: an idle watcher never asks it
// anything, only the start pass does). The watcher starts, its start pass runs to its end (timed as
// files_<n>_start_pass_s, with the directories watched as files_<n>_watches),
// and then nothing changes for IDLE_WINDOW while the watcher's thread
// ("knowledge-watch") is read from /proc/self/task/<tid>/schedstat: its time
// on a CPU and the times it was put on one (its wake-ups), scaled to a
// minute: files_<n>_cpu_us_per_min, files_<n>_wakeups_per_min.
// The floor: a thread that waits in poll() on an eventfd with no timeout, the
// least an event loop can cost, read the same way: floor_cpu_us_per_min,
// floor_wakeups_per_min.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "knowledge/watch/folder_sweep.h"
#include "knowledge/watch/folder_watcher.h"
#include "knowledge/watch/watch_fixture.h"
#include "must.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace watch = talix::knowledge::watch;
using talix::bench::must;
using talix::bench::give_up;

constexpr auto IDLE_WINDOW = std::chrono::seconds(15);
constexpr double PER_MINUTE = 60.0 / 15.0;

struct Schedstat {
    std::uint64_t cpu_ns = 0;
    std::uint64_t runs = 0;
};

// The id of the thread with this name, "" when there is none yet (a thread
// names itself after it starts).
std::string find_task(std::string_view name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) return task.path().filename().string();
    }
    return "";
}

std::string wait_for_task(std::string_view name) {
    for (int i = 0; i < 5000; ++i) {
        if (std::string tid = find_task(name); !tid.empty()) return tid;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    talix::bench::give_up("no thread named " + std::string(name));
}

Schedstat read_schedstat(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/schedstat");
    Schedstat out;
    std::uint64_t waited = 0;
    in >> out.cpu_ns >> waited >> out.runs;
    return out;
}

struct Idle {
    double cpu_us_per_min = 0;
    double wakeups_per_min = 0;
};

Idle measure_idle(const std::string& tid) {
    const Schedstat before = read_schedstat(tid);
    std::this_thread::sleep_for(IDLE_WINDOW);
    const Schedstat after = read_schedstat(tid);
    return Idle{static_cast<double>(after.cpu_ns - before.cpu_ns) / 1000.0 * PER_MINUTE,
                static_cast<double>(after.runs - before.runs) * PER_MINUTE};
}

void run_tree(benchmark::State& state, std::size_t files) {
    auto dir = must(talix::test::TempDir::create("knowledge-watch-bench"));
    const fs::path root = dir.path() / "folder";
    auto index = std::make_shared<watch_fixture::HeldFiles>();
    for (std::size_t i = 0; i < files; ++i) {
        const std::string relative = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
        const fs::path path = must(dir.write_file("folder/" + relative, "a few words"));
        index->hold("bench", relative, *watch::regular_file_stamp(path));
    }
    auto watcher = must(watch::FolderWatcher::start(index, [](std::vector<watch::Change> changes) {
        if (!changes.empty()) talix::bench::give_up("a quiet tree reported a change");
    }));
    const auto started = std::chrono::steady_clock::now();
    watcher->watch(watch::WatchedFolder{"bench", root, {}});
    if (!watcher->wait_until_quiet(std::chrono::minutes(10))) talix::bench::give_up("the start pass did not end");
    const double pass_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The round that said it was quiet ends before the window opens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Idle idle = measure_idle(wait_for_task("knowledge-watch"));
    const std::string prefix = "files_" + std::to_string(files) + "_";
    state.counters[prefix + "start_pass_s"] = pass_s;
    state.counters[prefix + "watches"] = static_cast<double>((files + 99) / 100 + 1);
    state.counters[prefix + "cpu_us_per_min"] = idle.cpu_us_per_min;
    state.counters[prefix + "wakeups_per_min"] = idle.wakeups_per_min;
}

void run_floor(benchmark::State& state) {
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    std::jthread loop = talix::start_named_thread("bare-loop", [wake] {
        pollfd fd{wake, POLLIN, 0};
        ::poll(&fd, 1, -1);
    });
    const Idle idle = measure_idle(wait_for_task("bare-loop"));
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    loop.join();
    ::close(wake);
    state.counters["floor_cpu_us_per_min"] = idle.cpu_us_per_min;
    state.counters["floor_wakeups_per_min"] = idle.wakeups_per_min;
}

void BM_KnowledgeWatch_QuietMinute_50And50000FilesBesideABareLoop(benchmark::State& state) {
    for (auto _ : state) {
        run_floor(state);
        run_tree(state, 50);
        run_tree(state, 50'000);
    }
}
BENCHMARK(BM_KnowledgeWatch_QuietMinute_50And50000FilesBesideABareLoop)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
