// The portable memory backup on real WAL database files. Import of 10k nodes
// and 10k edges into a fresh ledger, and its re-import (everything skipped),
// beside raw SQLite inserting the same rows with the same durability (one
// BEGIN IMMEDIATE per node, one autocommit statement per edge). Export of 50k
// records and 100k edges (build and encode, as the file write does) beside
// Python's json.dumps(doc, indent=2) of the same document; both report the
// peak resident memory their step added (VmHWM after resetting it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "memory/backup/codec.h"
#include "memory/backup/export.h"
#include "memory/backup/merge.h"
#include "memory/ledger/store.h"
#include "storage/sqlite.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using namespace talix::memory::backup;
using memory::ledger::MemoryStore;

template <class T>
T must(Result<T> value) {
    if (!value) {
        std::fprintf(stderr, "bench setup failed: %s\n", value.error().c_str());
        std::abort();
    }
    return std::move(*value);
}

void must(const Result<void>& done) {
    if (!done) {
        std::fprintf(stderr, "bench step failed: %s\n", done.error().c_str());
        std::abort();
    }
}

constexpr std::int64_t BASE_TIME = 1746093600000;

PortableBackupEnvelope envelope(std::size_t nodes, std::size_t edges) {
    PortableBackupEnvelope e;
    e.schema = std::string(BACKUP_SCHEMA_ID);
    e.format_version = 1;
    e.app_version = "1.0.0";
    e.exported_at = BASE_TIME;
    for (std::size_t i = 0; i < nodes; ++i) {
        const std::string id = "memory.node." + std::to_string(i);
        e.payload.nodes.push_back(PortableBackupNode{id, "Document", "Note " + std::to_string(i) + " about tea",
                                                     {{"body", "Drinks tea every morning"}, {"index", i}},
                                                     BASE_TIME, BASE_TIME + static_cast<std::int64_t>(i), 2});
    }
    for (std::size_t i = 0; i < edges; ++i) {
        const std::string from = "memory.node." + std::to_string(i % nodes);
        const std::string to = "memory.node." + std::to_string((i * 7 + 1) % nodes);
        const std::string type = "relates_" + std::to_string(i / nodes);
        e.payload.edges.push_back(PortableBackupEdge{derived_edge_id(type, from, to), type, from, to,
                                                     {{"weight", 1}}, BASE_TIME, BASE_TIME + 1, 1});
    }
    e.counts = PortableBackupCounts{0, nodes, edges, 0};
    return e;
}

const PortableBackupImportPrincipal PRINCIPAL{"account.42", "device.desk", "runtime.desk", "agent.importer"};

void BM_Import10kNodes10kEdges(benchmark::State& state) {
    const auto backup = envelope(10'000, 10'000);
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = must(test::TempDir::create("talix-backup-bench"));
        auto store = must(MemoryStore::open(dir.file("talix.db")));
        state.ResumeTiming();
        auto summary = must(merge_portable_backup(store, backup, PRINCIPAL, nullptr));
        benchmark::DoNotOptimize(summary);
        if (summary.nodes_added != 10'000 || summary.edges_added != 10'000) std::abort();
    }
}

void BM_Reimport10kNodes10kEdges(benchmark::State& state) {
    const auto backup = envelope(10'000, 10'000);
    auto dir = must(test::TempDir::create("talix-backup-bench"));
    auto store = must(MemoryStore::open(dir.file("talix.db")));
    must(merge_portable_backup(store, backup, PRINCIPAL, nullptr));
    for (auto _ : state) {
        auto summary = must(merge_portable_backup(store, backup, PRINCIPAL, nullptr));
        if (summary.nodes_skipped != 10'000 || summary.edges_skipped != 10'000) std::abort();
    }
}

// The floor: the same 10k record rows (as the ledger's JSON text) and 10k
// edge rows, with the ledger's pragmas and the merge's transaction shape.
void BM_RawSqliteSameRows(benchmark::State& state) {
    const auto backup = envelope(10'000, 10'000);
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = must(test::TempDir::create("talix-backup-bench"));
        must(MemoryStore::open(dir.file("talix.db")));
        auto db = must(storage::Connection::open(dir.file("talix.db")));
        must(db.exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;"
                     " PRAGMA secure_delete = ON;"
                     " CREATE TABLE raw_records (memory_id TEXT PRIMARY KEY, record_json TEXT NOT NULL)"));
        state.ResumeTiming();
        for (const auto& node : backup.payload.nodes) {
            must(db.exec("BEGIN IMMEDIATE"));
            must(db.execute("INSERT INTO raw_records (memory_id, record_json) VALUES (?1, ?2)", node.node_id,
                            must(json::write_compact(dispatcher::to_plain(node)))));
            must(db.exec("COMMIT"));
        }
        for (const auto& edge : backup.payload.edges) {
            must(db.execute(
                "INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json,"
                " created_at, updated_at, schema_version) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                edge.edge_id, edge.edge_type, edge.from_node_id, edge.to_node_id, "{\"weight\":1}",
                "2025-05-01T10:00:00.000Z", "2025-05-01T10:00:00.001Z", edge.schema_version));
        }
    }
}

std::int64_t peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::int64_t current_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct ExportFixture {
    test::TempDir dir = must(test::TempDir::create("talix-backup-export-bench"));
    MemoryStore store = must(MemoryStore::open(dir.file("talix.db")));

    // One record written through the ledger, copied to 50k rows by SQL, and
    // 100k edges with their derived ids, each in one transaction (the
    // export reads the tables only, so the copies need no ledger events).
    ExportFixture() {
        must(merge_portable_backup(store, envelope(1, 0), PRINCIPAL, nullptr));
        auto raw = must(storage::Connection::open(dir.file("talix.db")));
        must(raw.exec("PRAGMA foreign_keys = OFF"));
        const std::string columns = must(raw.query_one(
                                             "SELECT group_concat(name, ',') FROM pragma_table_info('memory_records')",
                                             [](const storage::Statement& row) { return row.column_text(0); }))
                                        .value();
        std::string select;
        std::string_view rest = columns;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string column(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (!select.empty()) select += ",";
            if (column == "memory_id" || column == "event_id") {
                select += column + " || '.' || i";
            } else if (column == "title") {
                select += "title || ' ' || i";
            } else {
                select += column;
            }
        }
        must(raw.exec("BEGIN IMMEDIATE; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)"
                      " INSERT INTO memory_records (" + columns + ") SELECT " + select +
                      " FROM n, memory_records WHERE memory_id = 'memory.node.0'; COMMIT"));
        must(raw.exec("BEGIN IMMEDIATE"));
        auto insert = must(raw.prepare(
            "INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at,"
            " updated_at, schema_version) VALUES (?1, 'relates_to', ?2, ?3, '{\"weight\":1}',"
            " '2025-05-01T10:00:00Z', '2025-05-01T10:00:00Z', 1)"));
        for (int i = 0; i < 100'000; ++i) {
            const std::string from = "memory.node.0." + std::to_string(i % 49'999 + 1);
            const std::string to = "memory.node.0." + std::to_string((i * 7) % 49'999 + 1) + "." + std::to_string(i);
            must(insert.bind_all(derived_edge_id("relates_to", from, to), from, to));
            must(insert.run());
            insert.reset();
        }
        must(raw.exec("COMMIT"));
    }
};

ExportFixture& export_fixture() {
    static ExportFixture fixture;
    return fixture;
}

void BM_Export50kRecords100kEdges(benchmark::State& state) {
    auto& fixture = export_fixture();
    std::size_t bytes = 0;
    std::int64_t added = 0;
    for (auto _ : state) {
        reset_peak();
        const std::int64_t before = current_kib();
        auto built = must(export_portable_backup(fixture.store, "1.0.0", BASE_TIME));
        auto encoded = must(encode_portable_backup(built));
        added = std::max(added, peak_kib() - before);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["peak_added_MiB"] = static_cast<double>(added) / 1024.0;
}

// Python's json.dumps(doc, indent=2) of the same document, loaded from the
// file the export wrote; the script reports its own time and peak.
void BM_PythonJsonDumpsSameDocument(benchmark::State& state) {
    auto& fixture = export_fixture();
    const std::string path = fixture.dir.file("talix-node-backup.json");
    // The document is over the 50 MB a backup file may hold, so the export
    // command refuses it; the same bytes are written here for Python to read.
    {
        const auto encoded = must(encode_portable_backup(must(export_portable_backup(fixture.store, "1.0.0", BASE_TIME))));
        std::ofstream(path, std::ios::binary) << encoded;
    }
    const std::string script =
        "import json,sys,time\n"
        "doc=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "open('/proc/self/clear_refs','w').write('5')\n"
        "rss=lambda k:int([l for l in open('/proc/self/status') if l.startswith(k)][0].split()[1])\n"
        "before=rss('VmRSS:')\n"
        "t=time.perf_counter(); text=json.dumps(doc,indent=2,ensure_ascii=False); s=time.perf_counter()-t\n"
        "print(s, rss('VmHWM:')-before, len(text.encode()))\n";
    double seconds = 0;
    double added = 0;
    for (auto _ : state) {
        auto ran = must(test::run_command({"python3", "-c", script, path}, std::chrono::minutes(5)));
        if (ran.exit_code != 0) {
            std::fprintf(stderr, "%s\n", ran.output.c_str());
            std::abort();
        }
        std::sscanf(ran.output.c_str(), "%lf %lf", &seconds, &added);
        state.SetIterationTime(seconds);
    }
    state.counters["peak_added_MiB"] = added / 1024.0;
}

}  // namespace

BENCHMARK(BM_Import10kNodes10kEdges)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Reimport10kNodes10kEdges)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawSqliteSameRows)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Export50kRecords100kEdges)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonJsonDumpsSameDocument)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

BENCHMARK_MAIN();
