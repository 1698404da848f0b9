// Velmarr's store-step write (persist_store: serialize the whole document,
// stage, flush, rename, flush the folder) for 1, 100 and 1,000 sessions of
// 1,000 events and for one session of 100,000 events, each next to its floor:
// files::atomic_write of the same bytes, already serialized, in the same
// folder. Each repetition is one write; p50 and p99 come from the
// repetitions. Also a transcript page at 100,000 events next to copying 200
// events. The files live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "velmarr/state/conversation.h"
#include "velmarr/state/persistence.h"

namespace {

using namespace talix::velmarr;
namespace fs = std::filesystem;

fs::path bench_dir() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp ? tmp : "/tmp") / "talix-velmarr-state-bench";
    fs::create_directories(dir);
    return dir;
}

VelmarrStore store_of(std::size_t sessions, std::size_t events) {
    VelmarrStore store = VelmarrStore::fresh();
    for (std::size_t s = 0; s < sessions; ++s) {
        SessionRecord r;
        r.owner_account_ref = "account.1";
        r.session.id = "ses-" + std::to_string(s);
        r.session.title = "Thread " + std::to_string(s);
        r.session.project_path = "/home/user/projects/p" + std::to_string(s);
        r.session.runtime = "codex";
        r.session.model_id = "gpt-5.6-ziz";
        r.session.status = "idle";
        r.events.reserve(events);
        for (std::size_t e = 0; e < events; ++e) {
            r.next_seq = e + 1;
            // Turns of three events: the question, the answer, the outcome.
            talix::json::Value event{{"at", 1766000000000ull + e}, {"seq", e + 1}, {"sessionId", r.session.id}};
            switch (e % 3) {
                case 0:
                    event["kind"] = "user_message";
                    event["text"] = "Run the tests and fix what fails.";
                    break;
                case 1:
                    event["kind"] = "assistant_text";
                    event["text"] = "Checked the build output; all tests pass.";
                    break;
                default:
                    event["kind"] = "turn_done";
                    event["outcome"] = "ok";
                    break;
            }
            r.events.push_back(std::move(event));
        }
        store.sessions.emplace(r.session.id, std::move(r));
    }
    return store;
}

const VelmarrStore& cached_store(std::size_t sessions, std::size_t events) {
    static std::map<std::pair<std::size_t, std::size_t>, VelmarrStore> stores;
    auto found = stores.find({sessions, events});
    if (found == stores.end()) found = stores.emplace(std::make_pair(sessions, events), store_of(sessions, events)).first;
    return found->second;
}

double percentile(const std::vector<double>& values, double p) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

void BM_PersistStore(benchmark::State& state) {
    const auto& store = cached_store(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const fs::path file = bench_dir() / "state.json";
    for (auto _ : state) {
        auto written = persist_store(file, store);
        if (!written) state.SkipWithError(written.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

void BM_AtomicWriteFloor(benchmark::State& state) {
    const auto& store = cached_store(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const std::string bytes = write_store_text(store).value();
    const fs::path file = bench_dir() / "floor.json";
    for (auto _ : state) {
        auto written = talix::files::atomic_write(file, bytes);
        if (!written) state.SkipWithError(written.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_TranscriptPage(benchmark::State& state) {
    const auto& store = cached_store(1, 100000);
    const std::uint64_t before = 50000;
    for (auto _ : state) benchmark::DoNotOptimize(transcript_page_before(store, "account.1", "ses-0", before));
}

void BM_Copy200EventsFloor(benchmark::State& state) {
    const auto& events = cached_store(1, 100000).sessions.at("ses-0").events;
    for (auto _ : state) {
        std::vector<talix::json::Value> copy(events.begin() + 49800, events.begin() + 50000);
        benchmark::DoNotOptimize(copy);
    }
}

void with_percentiles(benchmark::internal::Benchmark* b, std::int64_t sessions, std::int64_t events, int repetitions) {
    b->Args({sessions, events})
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
        ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

// Each size runs persist_store and then its floor; the largest documents
// (about 100 MB) get fewer repetitions, so their p99 is their slowest run.
#define VELMARR_WRITE_PAIR(sessions, events, repetitions)                                                   \
    BENCHMARK(BM_PersistStore)->Apply([](auto* b) { with_percentiles(b, sessions, events, repetitions); }); \
    BENCHMARK(BM_AtomicWriteFloor)->Apply([](auto* b) { with_percentiles(b, sessions, events, repetitions); })
VELMARR_WRITE_PAIR(1, 1000, 15);
VELMARR_WRITE_PAIR(100, 1000, 9);
VELMARR_WRITE_PAIR(1000, 1000, 3);
VELMARR_WRITE_PAIR(1, 100000, 5);
BENCHMARK(BM_TranscriptPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy200EventsFloor)->Unit(benchmark::kMicrosecond);
