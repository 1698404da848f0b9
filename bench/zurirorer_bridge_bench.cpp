// The work-event bridge beside its floors in one run, on a workspace
// database with the real continuity schema and the work-event ledger, and a
// private gnome-keyring holding the installation key and the continuity data
// keys:
//   BM_WorkEventsNoChangePass/N       a materialization over N work events
//                                     (10,000 and 100,000) all published
//                                     already, the pass the sync trigger
//                                     repeats every 30 s while a phone is
//                                     paired: the ledger schema step, the
//                                     account's events read, one event-id
//                                     lookup each, an empty transaction;
//                                     write_lock_ms is the time from the end
//                                     of its BEGIN IMMEDIATE to the end of
//                                     its COMMIT;
//   BM_WorkEventsNoChangePass_Floor/N the same events read with
//                                     zurirorer::load_account_work_events and
//                                     one SHA-256 and one indexed event-id
//                                     SELECT run for each, plainly;
//   BM_WorkEventsFirstPublication10k  the first publication of 10,000 work
//                                     events (payload built, signed, chained,
//                                     sealed, projected, one transaction) with
//                                     the identity and key loaded before the
//                                     clock starts; write_lock_ms as above;
//   BM_WorkEventsFirstPublication10k_Floor  10,000 Ed25519 signatures over
//                                     envelope-sized text plus the same number
//                                     of ledger-row and entity-row writes in
//                                     one transaction on a database of the
//                                     same recipe.
// The work events are written straight into the ledger's table in the
// set-up, copies of one event appended through the ledger (one unit of work
// per hundred events).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "accounts/account_authority.h"
#include "continuity_keyring.h"
#include "continuity_workspace.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "must.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/zurirorer_bridge.h"
#include "sqlite_lock_clock.h"
#include "storage/sqlite.h"
#include "zurirorer/ledger.h"
#include "zurirorer/schema.h"

namespace {

using namespace talix;
namespace fs = std::filesystem;

constexpr int FIRST_PUBLICATION = 10000;

using talix::bench::give_up;
using talix::bench::must;

fs::path bench_dir() {
    static const fs::path dir = talix::bench::folder_removed_at_exit("talix-zurirorer-bridge-bench");
    return dir;
}

std::string fresh_name(const char* prefix) {
    static int counter = 0;
    return std::string(prefix) + "-" + std::to_string(++counter) + ".db";
}

// A workspace of account 42 with `count` work events: one terminal report
// appended through the ledger, then copies of its row under new ids.
storage::Connection work_db(const std::string& name, int count) {
    bench::real_keyring();
    auto db = must(bench::continuity_workspace_db(bench_dir() / name));
    must(zurirorer::initialize_schema(db));
    zurirorer::AppendWorkEventRequest request{
        "work.bench.0", "key.bench.0", "2026-03-01T10:00:00Z", "observer.bench",
        {zurirorer::body::TerminalReported{zurirorer::TerminalOutcome::succeeded, "finished the bench work",
                                           json::Value{{"log", "build and test output"}, {"exit", 0}}}}};
    must(zurirorer::append_work_event(db, "account.42", request, zurirorer::EventAuthorityKind::runtime_observer,
                                      "observer.bench"));
    must(db.exec("BEGIN IMMEDIATE"));
    for (int i = 1; i < count; ++i) {
        const std::string n = std::to_string(i);
        must(db.execute(
            "INSERT INTO zurirorer_work_events (owner_account_ref, work_id, event_id, idempotency_key, local_sequence, "
            "occurred_at, received_at, event_kind, payload_json, authority_kind, authority_id, request_hash, "
            "terminal_receipt_json, redaction_count) SELECT owner_account_ref, ?1, ?2, ?3, ?4, occurred_at, "
            "received_at, event_kind, payload_json, authority_kind, authority_id, request_hash, NULL, 0 "
            "FROM zurirorer_work_events WHERE owner_account_ref = 'account.42' AND local_sequence = 1",
            "work.bench." + std::to_string(i / 100), "zurirorer.event.bench." + n, "key.bench." + n,
            static_cast<std::int64_t>(i) + 1));
    }
    must(db.exec("COMMIT"));
    return db;
}

accounts::authority::ActiveAccountAuthority authority_of(storage::Connection& db) {
    return must(accounts::authority::active(db));
}

// One database per size, published once, shared by the pass and its floor.
storage::Connection& published_db(int count) {
    static std::map<int, std::unique_ptr<storage::Connection>> made;
    auto& slot = made[count];
    if (!slot) {
        slot = std::make_unique<storage::Connection>(work_db(fresh_name("published"), count));
        const auto published =
            must(ondova::zurirorer_bridge::materialize_zurirorer_continuity_events_for_authority(*slot,
                                                                                                authority_of(*slot)));
        if (published != count) give_up("the first publication did not publish every work event");
    }
    return *slot;
}

void BM_WorkEventsNoChangePass(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto& db = published_db(count);
    const auto authority = authority_of(db);
    bench::LockClock clock;
    double held_ms = 0;
    clock.attach(db.handle());
    for (auto _ : state) {
        const auto published =
            must(ondova::zurirorer_bridge::materialize_zurirorer_continuity_events_for_authority(db, authority));
        if (published != 0) give_up("a no-change pass published something");
        held_ms += clock.held_ms;
    }
    bench::LockClock::detach(db.handle());
    state.counters["write_lock_ms"] = held_ms / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_WorkEventsNoChangePass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WorkEventsNoChangePass_Floor(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto& db = published_db(count);
    const auto authority = authority_of(db);
    for (auto _ : state) {
        const auto events = must(zurirorer::load_account_work_events(db, authority.owner_account_ref));
        std::int64_t found = 0;
        for (const auto& event : events) {
            const std::string event_id = "event.talix.zurirorer." + crypto::sha256_hex(event.event_id).substr(0, 24);
            const auto known = must(db.query_one_cached(
                "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
                [](const storage::Statement&) { return true; }, authority.owner_account_ref, event_id));
            found += known ? 1 : 0;
        }
        if (found != count) give_up("the floor did not find every published event");
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_WorkEventsNoChangePass_Floor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WorkEventsFirstPublication10k(benchmark::State& state) {
    double held_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto db = work_db(fresh_name("first"), FIRST_PUBLICATION);
            const auto authority = authority_of(db);
            const auto signing = must(ondova::bridge::load_bridge_signing(db));
            ondova::bridge::BridgeSigner signer(signing);
            ondova::crypto::OperationKeyCache keys(bench::real_keyring());
            const auto events = must(zurirorer::load_account_work_events(db, authority.owner_account_ref));
            bench::LockClock clock;
            clock.attach(db.handle());
            state.ResumeTiming();
            const auto published =
                must(ondova::zurirorer_bridge::materialize_with_identity(db, keys, signer, authority, events));
            state.PauseTiming();
            if (published != FIRST_PUBLICATION) give_up("the first publication did not publish every work event");
            held_ms += clock.held_ms;
            bench::LockClock::detach(db.handle());
        }
        state.ResumeTiming();
    }
    state.counters["write_lock_ms"] = held_ms / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * FIRST_PUBLICATION);
}
BENCHMARK(BM_WorkEventsFirstPublication10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WorkEventsFirstPublication10k_Floor(benchmark::State& state) {
    const auto pair = must(crypto::ed25519_generate());
    // An envelope of the size the bridge writes (about 1.5 KB of JSON).
    const std::string envelope(1500, 'e');
    for (auto _ : state) {
        state.PauseTiming();
        auto db = must(storage::Connection::open((bench_dir() / fresh_name("floor")).string()));
        must(db.apply_recipe());
        must(db.exec("CREATE TABLE ledger (event_id TEXT PRIMARY KEY, stream_id TEXT, stream_sequence INTEGER, "
                     "envelope TEXT, signature TEXT, UNIQUE (stream_id, stream_sequence))"));
        must(db.exec("CREATE TABLE entities (entity_id TEXT PRIMARY KEY, event_id TEXT, revision INTEGER)"));
        state.ResumeTiming();
        must(db.exec("BEGIN IMMEDIATE"));
        for (int i = 0; i < FIRST_PUBLICATION; ++i) {
            const std::string id = "work.bench." + std::to_string(i);
            const auto signature = must(crypto::ed25519_sign(pair.private_key, crypto::as_bytes(envelope + id)));
            const std::string event_id = "event.talix.zurirorer." + std::to_string(i);
            must(db.execute_cached(
                "INSERT INTO ledger (event_id, stream_id, stream_sequence, envelope, signature) VALUES (?1, 's', ?2, "
                "?3, ?4)",
                event_id, i + 1, envelope, std::string(crypto::as_text(signature))));
            must(db.execute_cached(
                "INSERT INTO entities (entity_id, event_id, revision) VALUES (?1, ?2, ?3) "
                "ON CONFLICT (entity_id) DO UPDATE SET event_id = excluded.event_id, revision = excluded.revision",
                id, event_id, i + 1));
        }
        must(db.exec("COMMIT"));
    }
    state.SetItemsProcessed(state.iterations() * FIRST_PUBLICATION);
}
BENCHMARK(BM_WorkEventsFirstPublication10k_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
