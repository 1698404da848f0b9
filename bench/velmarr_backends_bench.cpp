// Velmarr's execution back-ends, each next to its floor in the same run:
//  - 100,000 output lines of the shapes the tools print (Claude Code
//    partial-message deltas and whole messages, Codex item events) through
//    the stream parser, against the same lines through json::parse_strict
//    alone (the parse every line needs anyway);
//  - a governed launch in a memory test (Bubblewrap at /usr/bin/bwrap with
//    an excluded folder hidden, running /bin/true), against a plain spawn of
//    /bin/true. Each repetition is one launch to its exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "process/command.h"
#include "velmarr/backends/governed_launch.h"
#include "velmarr/backends/stream_parser.h"

namespace {

using namespace talix::velmarr;
namespace fs = std::filesystem;

constexpr std::size_t LINES = 100000;

std::vector<std::string> claude_lines() {
    std::vector<std::string> lines;
    lines.reserve(LINES);
    while (lines.size() < LINES) {
        lines.push_back(
            R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})");
        for (int i = 0; i < 16 && lines.size() < LINES; ++i) {
            lines.push_back(
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Checked the build output; )" +
                std::to_string(i) + R"( tests pass. "}}})");
        }
        lines.push_back(R"({"type":"stream_event","event":{"type":"content_block_stop","index":0}})");
        lines.push_back(
            R"({"type":"assistant","message":{"id":"msg_01","content":[{"type":"text","text":"Checked the build output; all tests pass."}]}})");
    }
    lines.resize(LINES);
    return lines;
}

std::vector<std::string> codex_lines() {
    std::vector<std::string> lines;
    lines.reserve(LINES);
    for (std::size_t i = 0; lines.size() < LINES; ++i) {
        const std::string id = "item_" + std::to_string(i);
        lines.push_back(R"({"type":"item.started","item":{"id":")" + id +
                        R"(","type":"command_execution","command":"bash -lc 'cargo test'","status":"in_progress"}})");
        lines.push_back(R"({"type":"item.completed","item":{"id":")" + id +
                        R"(","type":"command_execution","command":"bash -lc 'cargo test'","aggregated_output":"test result: ok. 12 passed\n","exit_code":0,"status":"completed"}})");
        lines.push_back(R"({"type":"item.completed","item":{"id":")" + id +
                        R"(_m","type":"agent_message","text":"All tests pass after the fix."}})");
    }
    lines.resize(LINES);
    return lines;
}

void parse_through_stream_parser(benchmark::State& state, RuntimeKind kind, const std::vector<std::string>& lines) {
    for (auto _ : state) {
        StreamParser parser(kind, "bench-session", std::nullopt);
        std::size_t events = 0;
        for (const auto& line : lines) {
            if (auto parsed = parser.parse_line(line)) events += parsed->events.size();
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

void parse_strict_only(benchmark::State& state, const std::vector<std::string>& lines) {
    for (auto _ : state) {
        std::size_t parsed = 0;
        for (const auto& line : lines) parsed += talix::json::parse_strict(line).has_value() ? 1 : 0;
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

void BM_ClaudeLines_StreamParser(benchmark::State& state) {
    static const auto lines = claude_lines();
    parse_through_stream_parser(state, RuntimeKind::ClaudeCode, lines);
}
void BM_ClaudeLines_ParseStrictFloor(benchmark::State& state) {
    static const auto lines = claude_lines();
    parse_strict_only(state, lines);
}
void BM_CodexLines_StreamParser(benchmark::State& state) {
    static const auto lines = codex_lines();
    parse_through_stream_parser(state, RuntimeKind::Codex, lines);
}
void BM_CodexLines_ParseStrictFloor(benchmark::State& state) {
    static const auto lines = codex_lines();
    parse_strict_only(state, lines);
}

fs::path bench_dir() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp ? tmp : "/tmp") / "talix-velmarr-backends-bench";
    fs::create_directories(dir / "workspace");
    fs::create_directories(dir / "excluded");
    return dir;
}

void run_to_exit(benchmark::State& state, const talix::process::Command& command) {
    auto child = command.spawn();
    if (!child) {
        state.SkipWithError(child.error().c_str());
        return;
    }
    auto status = child->wait();
    if (!status) state.SkipWithError(status.error().c_str());
}

void BM_GovernedLaunch_Bwrap(benchmark::State& state) {
    const fs::path dir = bench_dir();
    execution_policy::GovernedLaunch launch;
    launch.policy.memory_test = true;
    launch.policy.excluded_sources = {(dir / "excluded").string()};
    launch.launch_mode = LaunchMode::Full;
    talix::process::Command plain("/bin/true");
    plain.set_stdin(talix::process::Stdio::null()).set_stdout(talix::process::Stdio::null());
    auto isolated = launch.isolate(plain, dir / "workspace");
    if (!isolated) {
        state.SkipWithError(isolated.error().c_str());
        return;
    }
    for (auto _ : state) run_to_exit(state, *isolated);
}

void BM_GovernedLaunch_PlainSpawnFloor(benchmark::State& state) {
    talix::process::Command plain("/bin/true");
    plain.set_stdin(talix::process::Stdio::null()).set_stdout(talix::process::Stdio::null());
    for (auto _ : state) run_to_exit(state, plain);
}

}  // namespace

BENCHMARK(BM_ClaudeLines_StreamParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaudeLines_ParseStrictFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexLines_StreamParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexLines_ParseStrictFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GovernedLaunch_Bwrap)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_GovernedLaunch_PlainSpawnFloor)->Unit(benchmark::kMillisecond)->Iterations(50);
