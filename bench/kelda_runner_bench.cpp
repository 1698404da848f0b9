// The Kelda setup tool runner beside its floors, in one run: run_kelda_child
// of a python3 program that exits at once against a plain spawn-and-wait of
// the same program; four checks of the packaged tool (as a status read of
// four runtimes makes) against four bare runs of it; and the time from the
// deadline to the killed child being reaped, with a descendant holding the
// pipes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelda/runner.h"
#include "process/command.h"

namespace {

using talix::kelda::Clock;

struct Scratch {
    std::filesystem::path dir;
    std::filesystem::path quick;
    std::filesystem::path config;
    Scratch() {
        dir = std::filesystem::temp_directory_path() / ("kelda-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        quick = dir / "quick.py";
        std::ofstream(quick) << "import sys\nsys.exit(0)\n";
        config = dir / "config-codex.json";
        std::ofstream(config) << "{}\n";  // no key: the tool answers 5 without the network
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

std::filesystem::path tool() {
    static const auto path = talix::kelda::kelda_cli_path(std::nullopt);
    if (!path) std::abort();
    return *path;
}

void spawn_and_wait(const std::filesystem::path& script, std::vector<std::string> args = {}) {
    talix::process::Command command("python3");
    command.arg(script.string()).args(args);
    command.set_stdout(talix::process::Stdio::null()).set_stderr(talix::process::Stdio::null());
    auto child = command.spawn();
    if (!child) std::abort();
    benchmark::DoNotOptimize(child->wait());
}

void BM_RunKeldaChild_QuickExit(benchmark::State& state) {
    for (auto _ : state) {
        talix::process::Command command("python3");
        command.arg(scratch().quick.string());
        auto run = talix::kelda::run_kelda_child(std::move(command), talix::kelda::CHECK_LIMIT_SECONDS);
        if (!run) state.SkipWithError(run.error().c_str());
    }
}
BENCHMARK(BM_RunKeldaChild_QuickExit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_SpawnAndWait_QuickExit(benchmark::State& state) {
    for (auto _ : state) spawn_and_wait(scratch().quick);
}
BENCHMARK(BM_Floor_SpawnAndWait_QuickExit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FourToolChecks(benchmark::State& state) {
    for (auto _ : state)
        for (int i = 0; i < 4; ++i)
            benchmark::DoNotOptimize(talix::kelda::kelda_check(tool(), scratch().config, "kelda.codex.bench"));
}
BENCHMARK(BM_FourToolChecks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_FourBareToolRuns(benchmark::State& state) {
    setenv("TALIX_BRAIN_CONFIG", scratch().config.c_str(), 1);
    for (auto _ : state)
        for (int i = 0; i < 4; ++i) spawn_and_wait(tool(), {"check", "--expected-agent-id", "kelda.codex.bench"});
    unsetenv("TALIX_BRAIN_CONFIG");
}
BENCHMARK(BM_Floor_FourBareToolRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// Deadline 100 ms away; the time counted is from the deadline to the return,
// by which the group has been sent SIGKILL and the child reaped.
void BM_KillToReapedAtDeadline(benchmark::State& state) {
    const auto holder = scratch().dir / "holder.py";
    std::ofstream(holder) << "import subprocess, time\nsubprocess.Popen(['sleep', '600'])\ntime.sleep(600)\n";
    for (auto _ : state) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(100);
        talix::kelda::ScopedKeldaDeadline scoped(deadline);
        talix::process::Command command("python3");
        command.arg(holder.string());
        auto run = talix::kelda::run_kelda_child(std::move(command), talix::kelda::CHECK_LIMIT_SECONDS);
        const auto after = std::chrono::duration<double>(Clock::now() - deadline).count();
        if (run) state.SkipWithError("the run was not stopped");
        state.SetIterationTime(after);
    }
}
BENCHMARK(BM_KillToReapedAtDeadline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
