// Node memory: build_context_card with 100, 1000 and 5000 profile facts
// among 20k other records, beside MemoryStore's list of the same ledger (the
// floor every card pays); and safe_memory_text on 1 MB, 4 MB and the
// adversarial texts, beside ripgrep running the same pattern over the same
// file. Counters check the card's caps (24 facts, 6400 characters).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/unicode.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/node/patterns.h"
#include "memory/node/text_safety.h"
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

memory::types::MemoryRecord other_record(std::uint64_t i) {
    memory::types::MemoryRecord r;
    r.memory_id = "memory.note." + std::to_string(i);
    r.kind = memory::types::MemoryKind::fact;
    r.title = "Note " + std::to_string(i);
    r.markdown = std::string(200, 'm');
    r.data = {{"index", i}};
    r.field_classification = memory::types::MemoryFieldClassification::standard;
    r.provenance = {"chat", std::string("account.42"), std::string("agent.writer"), "device.desk",
                    "2025-05-01T10:00:00Z", {}};
    r.confidence = 0.5;
    r.revision = 1;
    r.hlc = {"2025-05-01T10:00:00Z", 0, "device.desk"};
    r.origin_device_id = "device.desk";
    r.event_id = "event.note." + std::to_string(i);
    r.created_at = "2025-05-01T10:00:00Z";
    r.updated_at = "2025-05-01T10:00:00Z";
    return r;
}

struct Ledger {
    test::TempDir dir = must(test::TempDir::create("talix-node-bench"));
    MemoryStore store = must(MemoryStore::open(dir.file("talix.db")));
};

// One ledger per fact count, built once: 20k other records and N facts.
Ledger& ledger(std::int64_t facts) {
    static std::map<std::int64_t, std::unique_ptr<Ledger>> ledgers;
    auto& slot = ledgers[facts];
    if (slot) return *slot;
    slot = std::make_unique<Ledger>();
    auto& store = slot->store;
    store.set_node_clock([] { return memory::node::parse_rfc3339("2026-03-01T12:00:00Z").value(); });
    must(store.with_immediate_transaction([&](storage::Connection&) -> Result<int> {
        for (std::uint64_t i = 0; i < 20000; ++i) TRY(store.write(other_record(i), std::nullopt));
        for (std::int64_t i = 0; i < facts; ++i) {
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
                "hobby_" + n, "enjoys project work number " + n + " with tea and sushi", "bench_fact");
            TRY(store.write_node_candidate(input, candidate, nullptr));
        }
        return 0;
    }));
    return *slot;
}

void BM_BuildContextCard(benchmark::State& state) {
    auto& store = ledger(state.range(0)).store;
    memory::node::ContextCardRequest request;
    request.agent_id = "ruvek";
    request.conversation_id = "conv-bench";
    request.query = "what project work do I enjoy with tea and my hobby program?";
    request.occurred_at = "2026-03-01T12:00:00Z";
    std::size_t selected = 0;
    std::size_t chars = 0;
    for (auto _ : state) {
        auto card = must(store.build_context_card(request));
        selected = card.selected.size();
        chars = unicode::scalar_count(card.card);
        benchmark::DoNotOptimize(card);
    }
    if (selected > 24 || chars > 6400) {
        std::fprintf(stderr, "card over its caps: %zu facts, %zu characters\n", selected, chars);
        std::abort();
    }
    state.counters["selected"] = static_cast<double>(selected);
    state.counters["card_chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_BuildContextCard)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ListFloor(benchmark::State& state) {
    auto& store = ledger(state.range(0)).store;
    for (auto _ : state) {
        auto records = must(memory::ledger::list(store.connection(), false));
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_ListFloor)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

std::string text_of(int kind) {
    switch (kind) {
        case 0: {  // 1 MB of prose with a secret now and then
            std::string t;
            while (t.size() < (1u << 20)) t += "The user likes green tea. password is hunter2 and see https://x.test/a?b=c ok\n";
            return t;
        }
        case 1: {
            std::string t;
            while (t.size() < (4u << 20)) t += "The user likes green tea. password is hunter2 and see https://x.test/a?b=c ok\n";
            return t;
        }
        case 2: {  // 160 KB of "a-a-..." with one dot
            std::string t;
            while (t.size() < 160 * 1024) t += "a-";
            t[t.size() / 2] = '.';
            return t;
        }
        default: {  // "http://x" repeated, ending "?"
            std::string t;
            while (t.size() < 160 * 1024) t += "http://x";
            return t + "?";
        }
    }
}

void BM_SafeMemoryText(benchmark::State& state) {
    const std::string text = text_of(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(memory::node::safe_memory_text(text, 4000));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SafeMemoryText)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// ripgrep counting the JWT and signed-address patterns over the same text:
// the engine floor with a process start included.
void BM_RipgrepSamePatterns(benchmark::State& state) {
    auto dir = must(test::TempDir::create("talix-node-bench-rg"));
    const auto file = must(dir.write_file("input.txt", text_of(static_cast<int>(state.range(0)))));
    std::string patterns;
    for (const auto& entry : memory::node::single_pattern_texts()) {
        if (entry.name == "jwt_pattern" || entry.name == "signed_url_pattern") {
            patterns += " -e '" + std::string(entry.text) + "'";
        }
    }
    const std::string command = "rg --no-config -a -U -c" + patterns + " " + file.string() + " > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) == -1) std::abort();
    }
}
BENCHMARK(BM_RipgrepSamePatterns)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
