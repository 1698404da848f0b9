// The work-event append and the snapshot read against their floors, side by
// side in one run, on a workspace database file opened the way the program
// opens it (write-ahead log, busy time-out, its synchronous setting):
//  - append_work_event of a terminal report into one unit of work already
//    holding 10, 100 and 1,000 events (each append replays the whole unit),
//    beside the same INSERT of the same row in its own BEGIN IMMEDIATE;
//    the counter lock_hold_us is the append's time less its work before the
//    write lock (identifier checks, redaction, writing and hashing), i.e.
//    how long it holds the write lock;
//  - read_work_snapshot of a 1,000-event unit beside a plain SELECT of the
//    same rows with every column read.
// No keyring: the ledger reads none.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "workspace/database.h"
#include "zurirorer/ledger.h"
#include "zurirorer/redaction.h"
#include "zurirorer/schema.h"
#include "zurirorer/work_snapshot.h"

namespace {

using namespace talix;
using namespace talix::zurirorer;

constexpr const char* OWNER = "account.7";
constexpr const char* WORK = "w-bench";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zurirorer_ledger_bench: %s\n", what.c_str());
    std::exit(1);
}

AppendWorkEventRequest request(const std::string& key) {
    auto body = read_body_text(
        R"({"type":"terminal_reported","outcome":"succeeded","summary":"deployed build 42; password=hunter2",)"
        R"("proof":{"build":42,"log":["compiled","tested","shipped"],"apiKey":"x"}})");
    if (!body) die(body.error());
    return AppendWorkEventRequest{WORK, key, std::nullopt, "bench-actor", std::move(*body)};
}

struct World {
    std::optional<test::TempDir> dir;
    std::filesystem::path root;
    std::optional<storage::Connection> db;
    std::int64_t unit_events = -1;
    std::int64_t next_key = 0;

    World() {
        auto made = test::TempDir::create("zurirorer-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        root = dir->path() / "workspace";
        std::filesystem::create_directories(root / "system");
        auto opened = workspace::open_database(root);
        if (!opened) die(opened.error());
        db.emplace(std::move(*opened));
        if (auto schema = initialize_schema(*db); !schema) die(schema.error());
    }

    // The unit of work holds exactly `count` events (terminal reports after
    // the first, so every replay folds them all).
    void fill(std::int64_t count) {
        if (count == unit_events) return;
        if (auto cleared = db->exec("DELETE FROM zurirorer_work_events"); !cleared) die(cleared.error());
        for (std::int64_t i = 0; i < count; ++i) {
            if (auto appended = append_work_event(*db, OWNER, request("fill-" + std::to_string(next_key++)),
                                                  EventAuthorityKind::runtime_observer, "bench-actor");
                !appended)
                die(appended.error());
        }
        unit_events = count;
    }

    void remove_event(const std::string& event_id) {
        if (auto removed = db->execute("DELETE FROM zurirorer_work_events WHERE owner_account_ref = ?1 AND event_id = ?2",
                                       OWNER, event_id);
            !removed)
            die(removed.error());
    }
};

World& world() {
    static World w;
    return w;
}

// What the append does before it takes the write lock, for the same request.
void unlocked_part(const AppendWorkEventRequest& r) {
    auto work = validate_identifier("workId", r.work_id);
    auto key = validate_identifier("idempotencyKey", r.idempotency_key);
    std::uint64_t count = 0;
    const auto& reported = std::get<body::TerminalReported>(r.event.value);
    WorkEventBody redacted{body::TerminalReported{reported.outcome, sanitize_text(reported.summary, count),
                                                  sanitize_value(reported.proof, count)}};
    auto payload = write_body(redacted);
    if (!work || !key || !payload) die("the unlocked part failed");
    auto hash = request_hash(RequestFields{OWNER, *work, *key, std::nullopt, EventAuthorityKind::runtime_observer,
                                           "bench-actor", *payload});
    benchmark::DoNotOptimize(hash);
    benchmark::DoNotOptimize(stable_id("event", {OWNER, *key}));
}

void BM_Append(benchmark::State& state) {
    World& w = world();
    w.fill(state.range(0));
    double unlocked_seconds = 0;
    double append_seconds = 0;
    for (auto _ : state) {
        const auto r = request("bench-" + std::to_string(w.next_key++));
        const auto began = std::chrono::steady_clock::now();
        auto appended = append_work_event(*w.db, OWNER, r, EventAuthorityKind::runtime_observer, "bench-actor");
        if (!appended || !appended->inserted) die(appended ? "not inserted" : appended.error());
        benchmark::DoNotOptimize(appended->snapshot);
        append_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        unlocked_part(r);
        unlocked_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        w.remove_event(appended->event.event_id);
        state.ResumeTiming();
    }
    state.counters["lock_hold_us"] =
        benchmark::Counter((append_seconds - unlocked_seconds) * 1e6, benchmark::Counter::kAvgIterations);
}

// The floor: the same row inserted alone, with the same durability, in its own immediate transaction.
void BM_AppendFloor(benchmark::State& state) {
    World& w = world();
    w.fill(state.range(0));
    std::int64_t sequence = 1'000'000;
    for (auto _ : state) {
        const std::string id = "floor-" + std::to_string(sequence);
        auto tx = storage::Transaction::begin(*w.db);
        if (!tx) die(tx.error());
        auto inserted = w.db->execute_cached(
            "INSERT INTO zurirorer_work_events (owner_account_ref, work_id, event_id, idempotency_key, local_sequence, "
            "occurred_at, received_at, event_kind, payload_json, authority_kind, authority_id, redaction_count, "
            "request_hash, terminal_receipt_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
            OWNER, WORK, id, id, sequence, "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00",
            "terminal_reported",
            R"({"type":"terminal_reported","outcome":"succeeded","summary":"deployed build 42; [REDACTED]",)"
            R"("proof":{"apiKey":"[REDACTED]","build":42,"log":["compiled","tested","shipped"]}})",
            "runtime_observer", "bench-actor", 2, std::string(64, 'a'), std::string(400, 'r'));
        if (!inserted) die(inserted.error());
        if (auto committed = tx->commit(); !committed) die(committed.error());
        state.PauseTiming();
        w.remove_event(id);
        ++sequence;
        state.ResumeTiming();
    }
}

void BM_SnapshotRead(benchmark::State& state) {
    World& w = world();
    w.fill(1000);
    for (auto _ : state) {
        auto snapshot = read_work_snapshot(*w.db, OWNER, WORK);
        if (!snapshot) die(snapshot.error());
        benchmark::DoNotOptimize(snapshot->last_local_sequence);
    }
}

void BM_SnapshotReadFloor(benchmark::State& state) {
    World& w = world();
    w.fill(1000);
    const std::string sql = "SELECT " + std::string(EVENT_COLUMNS) +
                            " FROM zurirorer_work_events WHERE owner_account_ref = ?1 AND work_id = ?2 "
                            "ORDER BY local_sequence ASC";
    for (auto _ : state) {
        auto rows = w.db->query_all_cached(
            sql,
            [](const storage::Statement& row) {
                std::size_t bytes = 0;
                for (int c = 0; c < 12; ++c) bytes += row.column_view(c).size();
                return bytes;
            },
            OWNER, WORK);
        if (!rows) die(rows.error());
        benchmark::DoNotOptimize(rows->size());
    }
}

}  // namespace

BENCHMARK(BM_Append)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendFloor)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotReadFloor)->Unit(benchmark::kMicrosecond);
