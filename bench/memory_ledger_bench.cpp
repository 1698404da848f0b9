// The memory ledger on a real WAL database file: `write` and
// `write_sensitive` per record beside raw SQLite doing seven single-row
// inserts per BEGIN IMMEDIATE with the same pragmas; `list` and `retrieve`
// at 10k and 50k records beside a raw SELECT of the 25 record columns; and
// opening an up-to-date database (which writes nothing).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "memory/cipher/field_cipher.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using memory::ledger::MemoryStore;
using memory::types::MemoryRecord;

template <class T>
T must(Result<T> value) {
    if (!value) {
        std::fprintf(stderr, "bench setup failed: %s\n", value.error().c_str());
        std::abort();
    }
    return std::move(*value);
}


MemoryRecord record(std::uint64_t i, bool sensitive = false) {
    MemoryRecord r;
    r.memory_id = "memory.fact." + std::to_string(i);
    r.kind = memory::types::MemoryKind::fact;
    r.title = "Note " + std::to_string(i) + " about tea";
    r.markdown = std::string(400, 'm') + " tea";
    r.data = {{"index", i}, {"nested", {{"b", true}, {"a", "x"}}}};
    r.field_classification = sensitive ? memory::types::MemoryFieldClassification::sensitive
                                        : memory::types::MemoryFieldClassification::standard;
    r.tags = {"work", "tea"};
    r.provenance = {"chat", std::string("account.42"), std::string("agent.writer"), "device.desk",
                    "2025-05-01T10:00:00Z", {}};
    r.confidence = 0.5;
    r.revision = 1;
    r.hlc = {"2025-05-01T10:00:00Z", 0, "device.desk"};
    r.origin_device_id = "device.desk";
    r.event_id = "event.memory." + std::to_string(i);
    r.created_at = "2025-05-01T10:00:00Z";
    r.updated_at = "2025-05-01T10:00:00Z";
    return r;
}

struct Ledger {
    test::TempDir dir = must(test::TempDir::create("talix-ledger-bench"));
    std::string path = dir.file("talix.db");
    MemoryStore store = must(MemoryStore::open(path));
};

std::shared_ptr<memory::cipher::Aes256GcmMemoryFieldCipher> cipher() {
    SecretBuffer key(memory::cipher::FIELD_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
    return must(memory::cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.bench", std::move(key)));
}

void BM_Write(benchmark::State& state) {
    Ledger ledger;
    std::uint64_t i = 0;
    for (auto _ : state) must(ledger.store.write(record(++i), std::nullopt));
    state.SetItemsProcessed(state.iterations());
}

void BM_WriteSensitive(benchmark::State& state) {
    Ledger ledger;
    const auto sealer = cipher();
    std::uint64_t i = 0;
    for (auto _ : state) must(ledger.store.write_sensitive(record(++i, true), std::nullopt, *sealer));
    state.SetItemsProcessed(state.iterations());
}

void check(const Result<void>& done) {
    if (!done) {
        std::fprintf(stderr, "bench step failed: %s\n", done.error().c_str());
        std::abort();
    }
}

// The floor: the same connection recipe, seven single-row inserts of
// similar sizes into the ledger's tables per BEGIN IMMEDIATE ... COMMIT.
void BM_RawSevenInserts(benchmark::State& state) {
    Ledger ledger;
    auto& db = ledger.store.connection();
    const std::string json(600, 'j');
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::string id = "memory.raw." + std::to_string(++i);
        const std::string event = "event.raw." + std::to_string(i);
        check(db.exec("BEGIN IMMEDIATE"));
        check(db.execute("INSERT INTO memory_records (" + std::string(memory::ledger::RECORD_COLUMNS) +
                             ") VALUES (?1, 'fact', 't', 'm', ?2, '[]', '[]', NULL, NULL, ?2, 0.5, NULL, 'active',"
                             " NULL, 1, 0, 'w', 0, 'n', 'd', ?3, 'h', 'c', 'u', 'standard')",
                         id, json, event));
        check(db.execute("INSERT INTO memory_record_versions VALUES (?1, 1, 'h', ?2, ?3, 'c')", id, json, event));
        check(db.execute("INSERT INTO memory_receipts (receipt_id, action, status, proof_json, created_at)"
                         " VALUES (?1, 'a', 's', ?2, 'c')",
                         "receipt." + event, json));
        check(db.execute("INSERT INTO memory_events VALUES (?1, ?2, 'o', 1, 'h', ?3, 'r', 'c')", event, id, json));
        check(db.execute("INSERT INTO memory_event_candidates VALUES (?1, 'h', ?2, 1, 'standard', ?3, 'accepted',"
                         " NULL, 'r', 'c')",
                         event, id, json));
        check(db.execute("INSERT INTO memory_sealed_fields VALUES (?1, 'h', ?2, 1, 'a', 'k', 'n', ?3, 'x', 'c')",
                         event, id, json));
        check(db.execute("INSERT INTO memory_seal_provenance VALUES (?1, 'owner', 'c')", id));
        check(db.exec("COMMIT"));
    }
    state.SetItemsProcessed(state.iterations());
}

// One filled ledger per size, shared by the read benchmarks.
Ledger& filled(std::uint64_t records) {
    static std::map<std::uint64_t, std::unique_ptr<Ledger>> ledgers;
    auto& slot = ledgers[records];
    if (!slot) {
        slot = std::make_unique<Ledger>();
        check(slot->store.connection().exec("BEGIN"));
        for (std::uint64_t i = 1; i <= records; ++i) must(slot->store.write(record(i), std::nullopt));
        check(slot->store.connection().exec("COMMIT"));
        const memory::types::MemoryAuthenticatedPrincipal owner{"principal.owner", "device.desk", "runtime.desktop",
                                                                 "ruvek", false};
        must(slot->store.set_agent_share_for("ruvek", owner, {true, {"all"}, 0}, "2025-05-01T10:00:00Z"));
    }
    return *slot;
}

void BM_List(benchmark::State& state) {
    Ledger& ledger = filled(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(must(memory::ledger::list(ledger.store.connection(), false)));
}

void BM_Retrieve(benchmark::State& state) {
    Ledger& ledger = filled(static_cast<std::uint64_t>(state.range(0)));
    const memory::types::MemoryAuthenticatedPrincipal agent{"agent.ruvek", "device.desk", "runtime.desktop", "ruvek",
                                                             true};
    memory::types::MemoryRetrievalRequest request;
    request.query = "tea note";
    request.limit = 20;
    std::uint64_t second = 0;
    for (auto _ : state) {
        // A new generation time per call, so each writes its own receipt.
        const std::string at = "2025-06-01T00:00:00." + std::to_string(100000000 + ++second % 900000000) + "Z";
        benchmark::DoNotOptimize(must(ledger.store.retrieve(agent, request, at)));
    }
}

// The floor of both: every row's 25 columns read as text and numbers.
void BM_RawSelect(benchmark::State& state) {
    Ledger& ledger = filled(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) {
        auto rows = must(ledger.store.connection().query_all(
            "SELECT " + std::string(memory::ledger::RECORD_COLUMNS) + " FROM memory_records WHERE tombstone = 0",
            [](const storage::Statement& s) {
                std::size_t bytes = 0;
                for (int c = 0; c < 25; ++c) bytes += s.column_text(c).size();
                return bytes;
            }));
        benchmark::DoNotOptimize(rows);
    }
}

void BM_OpenUpToDate(benchmark::State& state) {
    Ledger ledger;
    for (auto _ : state) benchmark::DoNotOptimize(must(MemoryStore::open(ledger.path)));
}

}  // namespace

BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteSensitive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSevenInserts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Retrieve)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSelect)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMicrosecond);
