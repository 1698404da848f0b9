// The phone-run turn mappers over 100 MB of output lines recorded from real
// runs of Claude Code and Codex (tests/runtime_agents/runner/recorded; each
// recorded turn mapped by a fresh turn mapper, over and over), beside the
// floor of reading the same lines with the strict reader alone. The third
// benchmark redacts every string of every line once with the mappers'
// redaction (already parsed): more than the mappers redact (they skip the
// stream deltas' pieces and read only some members), so its time over the
// mappers' is an upper bound of the share the mappers spend redacting.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "runtime_agents/runner/output_line.h"
#include "runtime_agents/runner/redaction.h"
#include "runtime_agents/runner/turn_mapper.h"
#include "support/build_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace talix;

constexpr std::size_t TARGET_BYTES = 100u << 20;

struct RecordedTurn {
    bool codex;
    std::vector<std::string> lines;
    std::size_t bytes = 0;
};

const std::vector<RecordedTurn>& turns() {
    static const std::vector<RecordedTurn> all = [] {
        std::vector<RecordedTurn> out;
        const fs::path folder = test::in_source_tree(TALIX_RECORDED_TURN_LINES);
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            RecordedTurn turn{file.filename().string().starts_with("codex_"), {}, 0};
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);) {
                if (line.empty()) continue;
                turn.bytes += line.size() + 1;
                turn.lines.push_back(std::move(line));
            }
            out.push_back(std::move(turn));
        }
        return out;
    }();
    return all;
}

std::size_t recorded_bytes() {
    std::size_t bytes = 0;
    for (const auto& turn : turns()) bytes += turn.bytes;
    return bytes;
}

// How many times the recorded turns are mapped to reach 100 MB.
std::size_t rounds() { return (TARGET_BYTES + recorded_bytes() - 1) / recorded_bytes(); }

void BM_StrictReaderFloor(benchmark::State& state) {
    const std::size_t n = rounds();
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    for (auto _ : state) {
        for (std::size_t r = 0; r < n; ++r)
            for (const auto& turn : turns())
                for (const auto& line : turn.lines) benchmark::DoNotOptimize(json::parse_strict_detailed(line, options));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * recorded_bytes()));
}
BENCHMARK(BM_StrictReaderFloor)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TurnMappers(benchmark::State& state) {
    const std::size_t n = rounds();
    std::size_t events = 0;
    for (auto _ : state) {
        for (std::size_t r = 0; r < n; ++r) {
            for (const auto& turn : turns()) {
                runtime_agents::runner::TurnMapper mapper(turn.codex, "turn-bench");
                for (const auto& line : turn.lines) events += mapper.map_line(line).size();
                events += mapper.finish().size();
                benchmark::DoNotOptimize(mapper.final_text());
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * recorded_bytes()));
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_TurnMappers)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RedactionOfEveryString(benchmark::State& state) {
    const std::size_t n = rounds();
    std::vector<json::Value> parsed;
    for (const auto& turn : turns())
        for (const auto& line : turn.lines)
            if (auto value = runtime_agents::runner::parse_output_line(line)) parsed.push_back(std::move(*value));
    for (auto _ : state) {
        for (std::size_t r = 0; r < n; ++r)
            for (const auto& value : parsed) benchmark::DoNotOptimize(runtime_agents::runner::redact_input(value));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * recorded_bytes()));
}
BENCHMARK(BM_RedactionOfEveryString)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
