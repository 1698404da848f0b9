// The phone link's summary on a real workspace database file (core tables
// and the continuity schema, account 7 signed in), each beside its floor in
// the same run:
// - loading the whole summary with 1,000 node-memory events, nodes and edges
//   and 500 imported agents, against the same ten SELECTs stepped plainly
//   (columns read as text, no authority reads, no JSON parsing);
// - importing a payload of 10,000 messages and 1,000 agents, against plain
//   inserts of the same converted rows with reused statements in one
//   immediate transaction on the same connection (same journal and
//   synchronous settings). The import's wall time bounds the time it holds
//   the write lock (taken at its BEGIN IMMEDIATE, after two authority reads).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ondova/sync/ledger/conversion.h"
#include "ondova/sync/ledger/import.h"
#include "ondova/sync/ledger/store.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "sync_state_floor.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;

struct Workspace {
    test::TempDir dir;
    storage::Connection database;
};

Result<Workspace> make_workspace(const char* name) {
    auto dir = TRY(test::TempDir::create(name));
    auto database = TRY(storage::Connection::open(dir.file("talix.db")));
    TRY(database.apply_recipe());
    TRY(workspace::create_core_tables(database));
    TRY(ondova::migrations::create_ledger(database));
    TRY(ondova::migrations::apply_all(database, ondova::migrations::MIGRATIONS));
    TRY(database.exec(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
        "updated_at) VALUES ('default', 'active', 7, 'cred', 'm', 1, '2026-01-01T00:00:00Z');"
        "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
        "transition_state, updated_at) VALUES ('default', 'account.7', 5, 'active', '2026-01-01T00:00:00Z')"));
    TRY(ondova::ledger::ensure_default_ondova_sync(database));
    return Workspace{std::move(dir), std::move(database)};
}

Result<void> fill_summary(storage::Connection& db) {
    auto tx = TRY(storage::Transaction::begin(db));
    for (int i = 0; i < 1000; ++i) {
        TRY(db.execute("INSERT INTO ondova_talix_node_events VALUES ('account.7', ?1, ?2, 'memory_event', ?3, ?4, "
                       "'{\"source\":\"ondova_android_sync\",\"n\":1}')",
                       fmt::format("event-{:04}", i), fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60),
                       fmt::format("Event {}", i), std::string(200, 'b')));
        TRY(db.execute("INSERT INTO ondova_talix_node_nodes VALUES ('account.7', ?1, ?2, 'memory', '{\"k\":[1,2]}', "
                       "'2026-01-01T00:00:00Z')",
                       fmt::format("node-{:04}", i), fmt::format("Node {}", i)));
        TRY(db.execute("INSERT INTO ondova_talix_node_edges VALUES ('account.7', ?1, ?2, ?3, 'related', '{}', "
                       "'2026-01-01T00:00:00Z')",
                       fmt::format("edge-{:04}", i), fmt::format("node-{:04}", i),
                       fmt::format("node-{:04}", (i + 1) % 1000)));
    }
    for (int i = 0; i < 500; ++i) {
        TRY(db.execute("INSERT INTO ondova_imported_agents VALUES ('account.7', ?1, ?1, ?2, 'Ondova', 'mobile_import', "
                       "'{\"tone\":\"calm\"}', ?3, ?3, '{}', '[{\"r\":1}]', 'device-1', '2026-01-01T00:00:00Z')",
                       fmt::format("agent-{:03}", i), fmt::format("Agent {}", i), std::string(300, 'c')));
    }
    for (int i = 0; i < 5; ++i) {
        TRY(db.execute("INSERT INTO ondova_devices VALUES ('account.7', ?1, 'Phone', 'android', NULL, 'paired', "
                       "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '{}')",
                       fmt::format("device-{}", i)));
        TRY(db.execute("INSERT INTO ondova_sync_cursors VALUES ('account.7', ?1, 'c', 3, '{}', 'u')",
                       fmt::format("domain-{}", i)));
    }
    for (int i = 0; i < 25; ++i) {
        TRY(db.execute("INSERT INTO ondova_export_receipts VALUES ('account.7', ?1, '/x', 3, 2, 1, 'p', '{}', ?2)",
                       fmt::format("receipt-{}", i), fmt::format("2026-01-01T00:00:{:02}Z", i)));
    }
    return tx.commit();
}

Workspace& loaded() {
    static std::optional<Workspace> made;
    if (!made) {
        auto created = make_workspace("talix-sync-load-bench");
        if (created) {
            if (auto filled = fill_summary(created->database); !filled) created = fail(filled.error());
        }
        if (!created) {
            std::fprintf(stderr, "cannot set up the workspace database: %s\n", created.error().c_str());
            std::abort();
        }
        made.emplace(std::move(*created));
    }
    return *made;
}

void BM_LoadSyncState(benchmark::State& state) {
    auto& db = loaded().database;
    for (auto _ : state) {
        auto summary = ondova::ledger::load_ondova_sync_state(db);
        if (!summary || summary->talix_node_memory.events.size() != 1000 || summary->imported_agents.size() != 500) {
            state.SkipWithError(summary ? "unexpected summary" : summary.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_LoadSyncState)->Unit(benchmark::kMillisecond);

// The same ten SELECTs, every column of every row read as text.
void BM_LoadSyncStateFloor(benchmark::State& state) {
    auto& db = loaded().database;
    for (auto _ : state) {
        if (!bench::read_every_cell(state, db, bench::SYNC_STATE_LOADER_QUERIES, "account.7")) return;
    }
}
BENCHMARK(BM_LoadSyncStateFloor)->Unit(benchmark::kMillisecond);

const ondova::identity::OndovaSyncImportPayload& big_payload() {
    static const auto payload = [] {
        json::Value value = json::Value::object();
        json::Value messages = json::Value::array();
        for (int i = 0; i < 10000; ++i) {
            messages.push_back(json::Value{{"id", fmt::format("m-{}", i)},
                                           {"title", fmt::format("Message {}", i)},
                                           {"body", std::string(120, 'm')},
                                           {"createdAt", "2026-01-01T00:00:00Z"}});
        }
        json::Value agents = json::Value::array();
        for (int i = 0; i < 1000; ++i) {
            agents.push_back(json::Value{{"id", fmt::format("agent-{}", i)},
                                         {"name", fmt::format("Agent {}", i)},
                                         {"contextMd", std::string(300, 'c')},
                                         {"profile", json::Value{{"tone", "calm"}}},
                                         {"receipts", json::Value::array({json::Value{{"r", 1}}})}});
        }
        value["messages"] = std::move(messages);
        value["agents"] = std::move(agents);
        auto decoded = ondova::identity::decode_ondova_sync_payload(value);
        if (!decoded) std::abort();
        return std::move(*decoded);
    }();
    return payload;
}

Workspace& import_target() {
    static std::optional<Workspace> made;
    if (!made) {
        auto created = make_workspace("talix-sync-import-bench");
        if (!created) {
            std::fprintf(stderr, "cannot set up the workspace database: %s\n", created.error().c_str());
            std::abort();
        }
        made.emplace(std::move(*created));
    }
    return *made;
}

void BM_ImportPayload(benchmark::State& state) {
    auto& db = import_target().database;
    double longest_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto payload = big_payload();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto done = ondova::ledger::import_ondova_payload(db, std::move(payload));
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        longest_ms = std::max(longest_ms, took.count());
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
    }
    state.counters["write_lock_hold_ms_max"] = longest_ms;
}
BENCHMARK(BM_ImportPayload)->Unit(benchmark::kMillisecond);

// The rows the import writes for that payload, converted beforehand, inserted
// with two reused statements in one immediate transaction.
void BM_ImportPayloadFloor(benchmark::State& state) {
    auto& db = import_target().database;
    const auto& payload = big_payload();
    const std::string now = "2026-01-01T00:00:00Z";
    std::vector<ondova::identity::OndovaTalixNodeEvent> events;
    for (std::size_t i = 0; i < payload.messages->size(); ++i) {
        events.push_back(ondova::ledger::ondova_event_from_generic_record((*payload.messages)[i], "message", i, now));
    }
    std::vector<std::string> event_metadata;
    for (const auto& event : events) event_metadata.push_back(*json::write_compact(event.metadata));
    for (auto _ : state) {
        auto tx = storage::Transaction::begin(db);
        if (!tx) {
            state.SkipWithError(tx.error().c_str());
            break;
        }
        auto event_stmt = db.prepare(
            "INSERT INTO ondova_talix_node_events (owner_account_ref, id, occurred_at, event_type, title, body_md, "
            "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(owner_account_ref, id) DO UPDATE SET "
            "occurred_at = excluded.occurred_at, event_type = excluded.event_type, title = excluded.title, "
            "body_md = excluded.body_md, metadata_json = excluded.metadata_json");
        auto agent_stmt = db.prepare(
            "INSERT INTO ondova_imported_agents (owner_account_ref, id, slug, name, runtime, role, profile_json, "
            "context_md, personality_md, runtime_json, receipts_json, source_device_id, updated_at) VALUES (?1, ?2, "
            "?3, ?4, 'Ondova', 'mobile_import', '{\"tone\":\"calm\"}', ?5, '', '{}', '[{\"r\":1}]', NULL, ?6) "
            "ON CONFLICT(owner_account_ref, id) DO UPDATE SET slug = excluded.slug, name = excluded.name, "
            "context_md = excluded.context_md, updated_at = excluded.updated_at");
        if (!event_stmt || !agent_stmt) {
            state.SkipWithError("prepare failed");
            break;
        }
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[i];
            event_stmt->reset();
            (void)event_stmt->bind_all(std::string_view("account.7"), e.id, e.occurred_at, e.event_type, e.title,
                                       e.body_md, event_metadata[i]);
            (void)event_stmt->run();
        }
        for (const auto& agent : *payload.agents) {
            agent_stmt->reset();
            const auto id = agent.id.value_or("");
            (void)agent_stmt->bind_all(std::string_view("account.7"), id, id, agent.name,
                                       agent.context_md.value_or(""), now);
            (void)agent_stmt->run();
        }
        (void)db.execute("UPDATE ondova_sync_state SET updated_at = ?1 WHERE owner_account_ref = 'account.7'", now);
        if (auto committed = tx->commit(); !committed) {
            state.SkipWithError(committed.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_ImportPayloadFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
