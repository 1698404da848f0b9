// The context card on a large account: build_context_card with 1k, 10k and
// 100k profile facts that are all relevant to the turn (so every one is
// selected and sorted), beside two floors in one run: a plain read of the
// same ledger's records (list, every record decoded) and a plain SELECT of
// the columns the card reads from the same rows (each row's text copied
// out, nothing decoded). The card runs under the caller's memory lock from its first read to
// its trace, so its time is the lock hold time. Counters: facts selected
// before the cap, and the bytes of the trace the turn stored.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using memory::ledger::MemoryStore;

template <class T>
T must(Result<T> value) {
    if (!value) {
        std::fprintf(stderr, "bench setup failed: %s\n", value.error().c_str());
        std::abort();
    }
    return std::move(*value);
}

struct Ledger {
    test::TempDir dir = must(test::TempDir::create("talix-card-scale-bench"));
    MemoryStore store = must(MemoryStore::open(dir.file("talix.db")));
};

// One ledger per fact count, built once: N hobby facts, each relevant to the
// turn's hobby words.
Ledger& ledger(std::int64_t facts) {
    static std::map<std::int64_t, std::unique_ptr<Ledger>> ledgers;
    auto& slot = ledgers[facts];
    if (slot) return *slot;
    slot = std::make_unique<Ledger>();
    auto& store = slot->store;
    store.set_node_clock([] { return memory::node::parse_rfc3339("2026-03-01T12:00:00Z").value(); });
    for (std::int64_t start = 0; start < facts; start += 5000) {
        must(store.with_immediate_transaction([&](storage::Connection&) -> Result<int> {
            for (std::int64_t i = start; i < std::min(facts, start + 5000); ++i) {
                const std::string n = std::to_string(i);
                memory::node::NodeCaptureInput input{.account_principal_id = "account.42",
                                                     .origin_device_id = "device.desk",
                                                     .runtime_id = "runtime.desk",
                                                     .agent_id = "ruvek",
                                                     .conversation_id = "conv-" + n,
                                                     .source_kind = "ruvek.runtime.user_message",
                                                     .text = "",
                                                     .labels = {},
                                                     .created_at = "2026-03-01T11:00:00Z",
                                                     .message_id = "msg-" + n,
                                                     .project_id = std::nullopt};
                const auto candidate = memory::node::NodeMemoryCandidate::deterministic(
                    "hobby_" + n, "enjoys project work number " + n + " with tea", "bench_fact");
                TRY(store.write_node_candidate(input, candidate, nullptr));
            }
            return 0;
        }));
    }
    return *slot;
}

void BM_CardAtScale(benchmark::State& state) {
    auto& store = ledger(state.range(0)).store;
    memory::node::ContextCardRequest request;
    request.agent_id = "ruvek";
    request.conversation_id = "conv-bench";
    request.query = "which hobby program do I prefer?";
    request.occurred_at = "2026-03-01T12:00:00Z";
    std::size_t selected = 0;
    std::size_t rejected = 0;
    // The first card of a process also compiles the text patterns the card's
    // screening uses, once for the process's life; one untimed card keeps
    // that out of the per-card figure.
    must(store.build_context_card(request));
    for (auto _ : state) {
        auto card = must(store.build_context_card(request));
        selected = card.selected.size();
        rejected = card.rejected.size();
        benchmark::DoNotOptimize(card);
    }
    const auto trace_bytes = must(store.connection().query_one(
        "SELECT length(payload_json) FROM memory_node_events WHERE event_type = 'memory.injection.trace'"
        " ORDER BY sequence DESC LIMIT 1",
        [](const storage::Statement& s) { return s.column_int64(0); }));
    state.counters["selected"] = static_cast<double>(selected);
    state.counters["rejected"] = static_cast<double>(rejected);
    state.counters["trace_bytes"] = static_cast<double>(trace_bytes.value_or(0));
}
BENCHMARK(BM_CardAtScale)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same rows read and decoded, nothing decided.
void BM_PlainReadOfTheSameFacts(benchmark::State& state) {
    auto& store = ledger(state.range(0)).store;
    for (auto _ : state) {
        auto records = must(memory::ledger::list(store.connection(), false));
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_PlainReadOfTheSameFacts)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The floor of a plain SELECT: the same rows' columns the card reads, each
// row's text copied into a row of strings.
void BM_PlainSelectOfTheSameFacts(benchmark::State& state) {
    struct Row {
        std::string memory_id, markdown, data, provenance, project_id, thread_id, updated_at;
        double confidence;
    };
    auto& store = ledger(state.range(0)).store;
    for (auto _ : state) {
        auto rows = must(store.connection().query_all(
            "SELECT memory_id, markdown, data_json, provenance_json, confidence, project_id, thread_id, updated_at"
            " FROM memory_records WHERE tombstone = 0",
            [](const storage::Statement& s) {
                return Row{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                           s.column_text(5), s.column_text(6), s.column_text(7), s.column_double(4)};
            }));
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_PlainSelectOfTheSameFacts)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
