// The projects and memory bridges beside their floors in one run, on a
// workspace database with the real continuity schema and a private
// gnome-keyring holding the installation key, the continuity data keys and
// the memory field key:
//   BM_ProjectsNoChangePass1k        a materialization over 1,000 projects all
//                                    published already (the pass the sync
//                                    trigger repeats every 30 s while a phone
//                                    is paired): identity and key read from
//                                    the keyring, rows read, one event-id
//                                    lookup each, an empty transaction;
//   BM_ProjectsNoChangePass1k_KeyLoaded  the same pass with identity and key
//                                    loaded before the clock starts (the
//                                    keyring's share, and the write-lock hold);
//   BM_ProjectsNoChangePass1k_Floor  the same candidate rows read and one
//                                    indexed event-id SELECT run for each,
//                                    plainly;
//   BM_ProjectsFirstPublication1k    the first publication of 1,000 projects
//                                    (signed, chained, sealed, projected, one
//                                    transaction) with identity and key
//                                    loaded before the clock starts, so the
//                                    time is the run that holds the write
//                                    lock (its row read aside);
//   BM_ProjectsFirstPublication1k_Floor  1,000 Ed25519 signatures over
//                                    envelope-sized text plus the same number
//                                    of ledger-row, entity-row and project-row
//                                    writes in one transaction on a database
//                                    of the same recipe;
//   BM_AgentsNoChangePass200         an agents materialization over the Ruvek
//                                    persona and 200 agent profiles, all
//                                    published already, on a signed-in
//                                    workspace with the production Ruvek
//                                    state: the persona read through its
//                                    store (the session check and the unseal
//                                    included), the profiles read, one
//                                    contact-projection lookup each, and no
//                                    transaction;
//   BM_AgentsNoChangePass200_Floor   the persona read through its store, the
//                                    same profile rows read and one indexed
//                                    event-id SELECT run for each candidate,
//                                    plainly;
//   BM_AgentsNoChangePass200_ProfilesOnly, _ProfilesOnlyFloor  the same two
//                                    without the Ruvek state (profiles only).
//   BM_MemoryNoChangePass10k         a memory materialization over a memory
//                                    state of 10,000 events all on the
//                                    ledger already, through the installed
//                                    state as the sync trigger and every pull
//                                    page run it: identity read, the memory
//                                    database's change mark and the memory
//                                    stream's head read, and nothing else,
//                                    since neither moved since the first
//                                    iteration's full pass;
//   BM_MemoryNoChangePass10k_KeyLoaded  the same pass with identity and key
//                                    loaded before the clock starts; the
//                                    counter write_lock_ms is the time from
//                                    the end of its BEGIN IMMEDIATE to the end
//                                    of its COMMIT (none: no pass begins one);
//   BM_MemoryNoChangePass10k_Floor   what the pass read before it could tell
//                                    nothing moved: the same events read from
//                                    the memory state and one indexed
//                                    event-id SELECT run for each, plainly;
//   BM_MemoryFirstPublication1k, 10k the first publication of 1,000 (10,000)
//                                    memory events through the bridge, on a
//                                    new workspace and memory state whose
//                                    records are written before the clock
//                                    starts, identity and key loaded too:
//                                    the events read, each signed by the
//                                    memory state (its session check and
//                                    event lookup included), decoded,
//                                    re-hashed, inserted, sealed and
//                                    projected in one transaction;
//   BM_MemoryFirstPublication1k_Floor, 10k_Floor  as many Ed25519
//                                    signatures over envelope-sized text
//                                    plus the same number of ledger-row and
//                                    entity-row writes of the bridge's sizes
//                                    in one transaction on a database of the
//                                    same recipe.
// The no-change passes' ledger rows are written directly in the set-up (the
// pass looks at nothing but their event ids).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "continuity_keyring.h"
#include "continuity_workspace.h"
#include "must.h"
#include "sqlite_lock_clock.h"
#include "base/poisonable_mutex.h"
#include "memory/commands/authority.h"
#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/projection/domains.h"
#include "ondova/agents_bridge.h"
#include "ondova/identity.h"
#include "ondova/memory_bridge.h"
#include "ondova/projects_bridge.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "signed_in_workspace.h"
#include "storage/sqlite.h"

namespace {

using namespace talix;
namespace fs = std::filesystem;

constexpr int PROJECTS = 1000;
constexpr int MEMORY_EVENTS = 10000;

using talix::bench::give_up;
using talix::bench::must;

fs::path bench_dir() {
    static const fs::path dir = talix::bench::folder_removed_at_exit("talix-bridges-bench");
    return dir;
}

// A workspace with the installation identity and 1,000 projects of its own.
storage::Connection projects_db(const std::string& name, std::string* device_id = nullptr) {
    bench::real_keyring();
    auto db = must(bench::continuity_workspace_db(bench_dir() / name));
    must(ondova::communications::ensure_projects_table(db));
    const auto signing = must(ondova::bridge::load_bridge_signing(db));
    if (device_id) *device_id = signing.identity.device_id;
    must(db.exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < PROJECTS; ++i) {
        char updated[32];
        std::snprintf(updated, sizeof updated, "2026-03-01T%02d:%02d:%02dZ", i / 3600, (i / 60) % 60, i % 60);
        must(db.execute(
            "INSERT INTO projects (id, name, kind, goal_md, status, owner_account_ref, revision, origin_device_id, "
            "source_device_id, tombstone, updated_at) VALUES (?1, ?2, 'code', ?3, 'active', 'account.42', 1, ?4, ?4, "
            "0, ?5)",
            "project.bench." + std::to_string(i), "Project number " + std::to_string(i),
            "The goal of project " + std::to_string(i) + ", written out at some length to look like one.",
            signing.identity.device_id, std::string(updated)));
    }
    must(db.exec("COMMIT"));
    return db;
}

// A database name used once in the program (the benchmark library runs a
// function several times).
std::string fresh_name(const char* prefix) {
    static int counter = 0;
    return std::string(prefix) + "-" + std::to_string(++counter) + ".db";
}

accounts::authority::ActiveAccountAuthority authority_of(storage::Connection& db) {
    return must(accounts::authority::active(db));
}

void BM_ProjectsNoChangePass1k(benchmark::State& state) {
    auto db = projects_db(fresh_name("no-change"));
    const auto authority = authority_of(db);
    if (must(ondova::projects_bridge::materialize_project_continuity_events_for_authority(db, authority)) != PROJECTS)
        give_up("the first publication did not publish every project");
    for (auto _ : state) {
        const auto published =
            must(ondova::projects_bridge::materialize_project_continuity_events_for_authority(db, authority));
        if (published != 0) give_up("a no-change pass published something");
    }
    state.SetItemsProcessed(state.iterations() * PROJECTS);
}
BENCHMARK(BM_ProjectsNoChangePass1k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same pass with identity and key loaded before the clock starts: the
// keyring's share of the pass, and the time the run holds the write lock
// (its row read aside).
void BM_ProjectsNoChangePass1k_KeyLoaded(benchmark::State& state) {
    auto db = projects_db(fresh_name("no-change-loaded"));
    const auto authority = authority_of(db);
    const auto signing = must(ondova::bridge::load_bridge_signing(db));
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    if (must(ondova::projects_bridge::materialize_project_continuity_events_with_identity(db, keys, signing,
                                                                                         authority)) != PROJECTS)
        give_up("the first publication did not publish every project");
    for (auto _ : state) {
        const auto published = must(
            ondova::projects_bridge::materialize_project_continuity_events_with_identity(db, keys, signing, authority));
        if (published != 0) give_up("a no-change pass published something");
    }
    state.SetItemsProcessed(state.iterations() * PROJECTS);
}
BENCHMARK(BM_ProjectsNoChangePass1k_KeyLoaded)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ProjectsNoChangePass1k_Floor(benchmark::State& state) {
    auto db = projects_db(fresh_name("no-change-floor"));
    const auto authority = authority_of(db);
    if (must(ondova::projects_bridge::materialize_project_continuity_events_for_authority(db, authority)) != PROJECTS)
        give_up("the first publication did not publish every project");
    for (auto _ : state) {
        struct Candidate {
            std::string id;
            std::int64_t revision;
            std::int64_t tombstone;
            std::string updated_at;
        };
        auto rows = must(db.query_all_cached(
            "SELECT id, name, status, goal_md, revision, tombstone, updated_at, source_device_id FROM projects "
            "WHERE owner_account_ref=?1 ORDER BY updated_at ASC, id ASC",
            [](const storage::Statement& row) {
                return Candidate{row.column_text(0), row.column_int64(4), row.column_int64(5), row.column_text(6)};
            },
            authority.owner_account_ref));
        std::int64_t found = 0;
        for (const auto& row : rows) {
            const std::string material = row.id + ":" + std::to_string(row.revision) + ":" +
                                         (row.tombstone ? "true" : "false") + ":" + row.updated_at;
            const std::string event_id = "event.talix.project." + crypto::sha256_hex(material).substr(0, 24);
            const auto known = must(db.query_one_cached(
                "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
                [](const storage::Statement&) { return true; }, authority.owner_account_ref, event_id));
            found += known ? 1 : 0;
        }
        if (found != PROJECTS) give_up("the floor did not find every published event");
    }
    state.SetItemsProcessed(state.iterations() * PROJECTS);
}
BENCHMARK(BM_ProjectsNoChangePass1k_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ProjectsFirstPublication1k(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto db = projects_db(fresh_name("first"));
            const auto authority = authority_of(db);
            const auto signing = must(ondova::bridge::load_bridge_signing(db));
            ondova::crypto::OperationKeyCache keys(bench::real_keyring());
            state.ResumeTiming();
            const auto published = must(ondova::projects_bridge::materialize_project_continuity_events_with_identity(
                db, keys, signing, authority));
            if (published != PROJECTS) give_up("the first publication did not publish every project");
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * PROJECTS);
}
BENCHMARK(BM_ProjectsFirstPublication1k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ProjectsFirstPublication1k_Floor(benchmark::State& state) {
    const auto pair = must(crypto::ed25519_generate());
    // An envelope of the size the bridge writes (about 1.3 KB of JSON).
    const std::string envelope(1300, 'e');
    for (auto _ : state) {
        state.PauseTiming();
        auto db = must(storage::Connection::open((bench_dir() / fresh_name("floor")).string()));
        must(db.apply_recipe());
        must(db.exec("CREATE TABLE ledger (event_id TEXT PRIMARY KEY, stream_id TEXT, stream_sequence INTEGER, "
                     "envelope TEXT, signature TEXT, UNIQUE (stream_id, stream_sequence))"));
        must(db.exec("CREATE TABLE entities (entity_id TEXT PRIMARY KEY, event_id TEXT, revision INTEGER)"));
        must(db.exec("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, revision INTEGER)"));
        for (int i = 0; i < PROJECTS; ++i)
            must(db.execute("INSERT INTO projects (id, name, revision) VALUES (?1, 'name', 1)",
                            "project.bench." + std::to_string(i)));
        state.ResumeTiming();
        must(db.exec("BEGIN IMMEDIATE"));
        for (int i = 0; i < PROJECTS; ++i) {
            const std::string id = "project.bench." + std::to_string(i);
            const auto signature = must(crypto::ed25519_sign(pair.private_key, crypto::as_bytes(envelope + id)));
            const std::string event_id = "event.talix.project." + std::to_string(i);
            must(db.execute_cached(
                "INSERT INTO ledger (event_id, stream_id, stream_sequence, envelope, signature) VALUES (?1, 's', ?2, "
                "?3, ?4)",
                event_id, i + 1, envelope, std::string(crypto::as_text(signature))));
            must(db.execute_cached("INSERT INTO entities (entity_id, event_id, revision) VALUES (?1, ?2, 1)", id,
                                   event_id));
            must(db.execute_cached("UPDATE projects SET name = 'name', revision = 1 WHERE id = ?1", id));
        }
        must(db.exec("COMMIT"));
    }
    state.SetItemsProcessed(state.iterations() * PROJECTS);
}
BENCHMARK(BM_ProjectsFirstPublication1k_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---------------------------------------------------------------- agents

constexpr int AGENTS = 200;

// A signed-in workspace with the installation identity, the production
// Ruvek state and 200 agent profiles, every candidate published once.
struct AgentsWorkspace {
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    std::optional<storage::Connection> db;
    std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek;
    accounts::authority::ActiveAccountAuthority authority;
    std::string device_id;
};

std::unique_ptr<AgentsWorkspace> agents_workspace(const char* name, bool with_ruvek) {
    auto made = std::make_unique<AgentsWorkspace>();
    made->workspace = bench::signed_in_workspace(name, 42);
    made->db.emplace(made->workspace->open());
    auto& db = *made->db;
    made->ruvek = must(ruvek::integration::RuvekCommandState::production(made->workspace->root, nullptr));
    made->authority = authority_of(db);
    made->device_id = must(ondova::bridge::load_bridge_signing(db)).identity.device_id;
    must(db.exec("DELETE FROM agents"));
    must(db.exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < AGENTS; ++i) {
        char updated[32];
        std::snprintf(updated, sizeof updated, "2026-03-01T%02d:%02d:%02dZ", i / 3600, (i / 60) % 60, i % 60);
        must(db.execute("INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) "
                        "VALUES (?1, ?2, 'Claude Code', 'assistant', 'low', 'active', ?3)",
                        "agent.bench." + std::to_string(i), "Agent number " + std::to_string(i), std::string(updated)));
    }
    must(db.exec("COMMIT"));
    const auto* state = with_ruvek ? made->ruvek.get() : nullptr;
    const auto first = must(ondova::agents_bridge::materialize_agent_continuity_events_with_state(db, made->authority, state));
    if (first != AGENTS + (with_ruvek ? 1 : 0)) give_up("the first publication did not publish every agent");
    return made;
}

void agents_no_change_pass(benchmark::State& state, bool with_ruvek) {
    const auto w = agents_workspace(with_ruvek ? "talix-agents-pass" : "talix-agents-profiles", with_ruvek);
    const auto* ruvek = with_ruvek ? w->ruvek.get() : nullptr;
    for (auto _ : state) {
        const auto published =
            must(ondova::agents_bridge::materialize_agent_continuity_events_with_state(*w->db, w->authority, ruvek));
        if (published != 0) give_up("a no-change pass published something");
    }
    state.SetItemsProcessed(state.iterations() * AGENTS);
}

void agents_no_change_floor(benchmark::State& state, bool with_ruvek) {
    const auto w = agents_workspace(with_ruvek ? "talix-agents-floor" : "talix-agents-profiles-floor", with_ruvek);
    auto& db = *w->db;
    const std::string& account = w->authority.owner_account_ref;
    auto known = [&](const std::string& material) {
        const std::string event_id = "event.talix.agent." + crypto::sha256_hex(material).substr(0, 24);
        return must(db.query_one_cached(
                        "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
                        [](const storage::Statement&) { return true; }, account, event_id))
            .has_value();
    };
    for (auto _ : state) {
        std::int64_t found = 0;
        if (with_ruvek) {
            auto store = must(w->ruvek->open_store_for_authority(w->authority));
            const auto persona = must(store.identity());
            found += known("ruvek:1:agent.upserted:" + persona.updated_at) ? 1 : 0;
        }
        struct Profile {
            std::string id;
            std::string updated_at;
        };
        const auto rows = must(db.query_all_cached(
            "SELECT id, name, runtime, role, updated_at FROM agents "
            "WHERE id <> 'ruvek' AND status <> 'continuity-deleted' ORDER BY updated_at ASC, id ASC",
            [](const storage::Statement& row) { return Profile{row.column_text(0), row.column_text(4)}; }));
        for (const auto& row : rows) found += known(row.id + ":1:agent.upserted:" + row.updated_at) ? 1 : 0;
        if (found != AGENTS + (with_ruvek ? 1 : 0)) give_up("the floor did not find every published event");
    }
    state.SetItemsProcessed(state.iterations() * AGENTS);
}

void BM_AgentsNoChangePass200(benchmark::State& state) { agents_no_change_pass(state, true); }
BENCHMARK(BM_AgentsNoChangePass200)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_AgentsNoChangePass200_Floor(benchmark::State& state) { agents_no_change_floor(state, true); }
BENCHMARK(BM_AgentsNoChangePass200_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_AgentsNoChangePass200_ProfilesOnly(benchmark::State& state) { agents_no_change_pass(state, false); }
BENCHMARK(BM_AgentsNoChangePass200_ProfilesOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_AgentsNoChangePass200_ProfilesOnlyFloor(benchmark::State& state) { agents_no_change_floor(state, false); }
BENCHMARK(BM_AgentsNoChangePass200_ProfilesOnlyFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// `count` standard memories written through the memory state, one event each.
void write_bench_memories(memory::commands::MemoryCommandState& memory, int count) {
    for (int i = 0; i < count; ++i) {
        memory::types::MemoryRecordMutation mutation;
        mutation.title = "Memory number " + std::to_string(i);
        mutation.markdown = "What was said about it, written out at some length to look like a memory.";
        mutation.field_classification = memory::types::MemoryFieldClassification::standard;
        mutation.confidence = 0.5;
        mutation.tags = {"bench"};
        must(memory::commands::write_memory_record(memory, mutation));
    }
}

// One workspace and memory state for the memory benchmarks, made once: 10,000
// standard memories written through the memory state, each event's row on the
// ledger, the state installed as start-up installs it.
struct MemoryBench {
    storage::Connection db;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    ondova::bridge::BridgeSigning signing;
    accounts::authority::ActiveAccountAuthority authority;
};

MemoryBench& memory_bench() {
    static MemoryBench* made = [] {
        bench::real_keyring();
        const fs::path db_path = bench_dir() / "memory.db";
        auto db = must(bench::continuity_workspace_db(db_path));
        auto signing = must(ondova::bridge::load_bridge_signing(db));
        static PoisonableMutex transition;
        auto memory = must(memory::commands::MemoryCommandState::production({
            .memory_root = bench_dir() / "memory",
            .database_path = db_path,
            .device_id = signing.identity.device_id,
            .runtime_id = signing.identity.runtime_id,
            .session_validator = [](std::string_view) -> Result<void> { return {}; },
            .transition_lock = &transition,
            .field_cipher_source = {},
        }));
        must(memory->activate_account(42));
        write_bench_memories(*memory, MEMORY_EVENTS);
        const auto events = must(memory::commands::read_continuity_events_under_authority(*memory, "account.42"));
        if (events.size() != MEMORY_EVENTS) give_up("the memory state does not list every event");
        const std::string stream =
            must(ondova::memory_bridge::memory_continuity_stream_id("account.42", signing.identity.device_id));
        must(db.exec("BEGIN IMMEDIATE"));
        std::int64_t sequence = 0;
        for (const auto& event : events) {
            ++sequence;
            must(db.execute_cached(
                "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, "
                "source_runtime_id, origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, "
                "hlc_node_id, occurred_at, entity_id, entity_type, operation, revision, tombstone, correlation_id, "
                "causation_id, payload_json, content_hash, signature_algorithm, signature_key_id, signature_value, "
                "envelope_json, received_at) VALUES ('account.42', ?1, ?2, ?3, 'talix', ?4, ?5, ?6, 0, ?2, ?6, ?7, "
                "'memory', ?8, 1, 0, ?7, ?1, '{}', ?9, 'Ed25519', ?10, 's', '{}', ?6)",
                event.event_id, signing.identity.device_id, signing.identity.runtime_id, stream, sequence,
                event.occurred_at, event.entity_id, event.operation, crypto::sha256_hex(event.event_id),
                signing.identity.public_key.key_id));
        }
        must(db.exec("COMMIT"));
        must(ondova::memory_bridge::install_memory_continuity_state(memory));
        auto authority = authority_of(db);
        return new MemoryBench{std::move(db), std::move(memory), std::move(signing), std::move(authority)};
    }();
    return *made;
}

void BM_MemoryNoChangePass10k(benchmark::State& state) {
    auto& b = memory_bench();
    for (auto _ : state) {
        const auto published =
            must(ondova::memory_bridge::materialize_memory_continuity_events_for_authority(b.db, b.authority));
        if (published != 0) give_up("a no-change pass published something");
    }
    state.SetItemsProcessed(state.iterations() * MEMORY_EVENTS);
}
BENCHMARK(BM_MemoryNoChangePass10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MemoryNoChangePass10k_KeyLoaded(benchmark::State& state) {
    auto& b = memory_bench();
    ondova::crypto::OperationKeyCache keys(bench::real_keyring());
    bench::LockClock clock;
    double held_ms = 0;
    clock.attach(b.db.handle());
    for (auto _ : state) {
        const auto published = must(ondova::memory_bridge::materialize_memory_continuity_events_with_state(
            b.db, keys, b.signing, *b.memory, b.authority));
        if (published != 0) give_up("a no-change pass published something");
        held_ms += clock.held_ms;
    }
    bench::LockClock::detach(b.db.handle());
    state.counters["write_lock_ms"] = held_ms / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * MEMORY_EVENTS);
}
BENCHMARK(BM_MemoryNoChangePass10k_KeyLoaded)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MemoryNoChangePass10k_Floor(benchmark::State& state) {
    auto& b = memory_bench();
    for (auto _ : state) {
        const auto events =
            must(memory::commands::read_continuity_events_under_authority(*b.memory, b.authority.owner_account_ref));
        std::int64_t found = 0;
        for (const auto& event : events) {
            const auto known = must(b.db.query_one_cached(
                "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
                [](const storage::Statement&) { return true; }, b.authority.owner_account_ref, event.event_id));
            found += known ? 1 : 0;
        }
        if (found != MEMORY_EVENTS) give_up("the floor did not find every published event");
    }
    state.SetItemsProcessed(state.iterations() * MEMORY_EVENTS);
}
BENCHMARK(BM_MemoryNoChangePass10k_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A new workspace and memory state with `count` standard memories and
// nothing on the ledger yet, identity and key loaded.
struct MemoryFirstPublication {
    std::optional<storage::Connection> db;
    PoisonableMutex transition;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::optional<ondova::bridge::BridgeSigning> signing;
    accounts::authority::ActiveAccountAuthority authority;
};

std::unique_ptr<MemoryFirstPublication> memory_first_publication(int count) {
    bench::real_keyring();
    auto made = std::make_unique<MemoryFirstPublication>();
    const std::string name = fresh_name("memory-first");
    const fs::path db_path = bench_dir() / name;
    made->db.emplace(must(bench::continuity_workspace_db(db_path)));
    made->signing.emplace(must(ondova::bridge::load_bridge_signing(*made->db)));
    made->memory = must(memory::commands::MemoryCommandState::production({
        .memory_root = bench_dir() / (name + ".memory"),
        .database_path = db_path,
        .device_id = made->signing->identity.device_id,
        .runtime_id = made->signing->identity.runtime_id,
        .session_validator = [](std::string_view) -> Result<void> { return {}; },
        .transition_lock = &made->transition,
        .field_cipher_source = {},
    }));
    must(made->memory->activate_account(42));
    write_bench_memories(*made->memory, count);
    made->authority = authority_of(*made->db);
    return made;
}

void memory_first_publication_pass(benchmark::State& state, int count) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            const auto w = memory_first_publication(count);
            ondova::crypto::OperationKeyCache keys(bench::real_keyring());
            state.ResumeTiming();
            const auto published = must(ondova::memory_bridge::materialize_memory_continuity_events_with_state(
                *w->db, keys, *w->signing, *w->memory, w->authority));
            if (published != count) give_up("the first publication did not publish every memory event");
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void memory_first_publication_floor(benchmark::State& state, int count) {
    const auto pair = must(crypto::ed25519_generate());
    // An envelope and a sealed entity payload of the sizes the bridge writes
    // for one of these memories (about 3.8 KB and 1.8 KB).
    const std::string envelope(3800, 'e');
    const std::string payload(1800, 'p');
    for (auto _ : state) {
        state.PauseTiming();
        auto db = must(storage::Connection::open((bench_dir() / fresh_name("memory-floor")).string()));
        must(db.apply_recipe());
        must(db.exec("CREATE TABLE ledger (event_id TEXT PRIMARY KEY, stream_id TEXT, stream_sequence INTEGER, "
                     "envelope TEXT, signature TEXT, UNIQUE (stream_id, stream_sequence))"));
        must(db.exec("CREATE TABLE entities (entity_id TEXT PRIMARY KEY, event_id TEXT, revision INTEGER, "
                     "payload TEXT)"));
        state.ResumeTiming();
        must(db.exec("BEGIN IMMEDIATE"));
        for (int i = 0; i < count; ++i) {
            const std::string id = "memory.bench." + std::to_string(i);
            const auto signature = must(crypto::ed25519_sign(pair.private_key, crypto::as_bytes(envelope + id)));
            const std::string event_id = "event.talix.memory." + std::to_string(i);
            must(db.execute_cached(
                "INSERT INTO ledger (event_id, stream_id, stream_sequence, envelope, signature) VALUES (?1, 's', ?2, "
                "?3, ?4)",
                event_id, i + 1, envelope, std::string(crypto::as_text(signature))));
            must(db.execute_cached(
                "INSERT INTO entities (entity_id, event_id, revision, payload) VALUES (?1, ?2, 1, ?3)", id, event_id,
                payload));
        }
        must(db.exec("COMMIT"));
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_MemoryFirstPublication1k(benchmark::State& state) { memory_first_publication_pass(state, 1000); }
BENCHMARK(BM_MemoryFirstPublication1k)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_MemoryFirstPublication1k_Floor(benchmark::State& state) { memory_first_publication_floor(state, 1000); }
BENCHMARK(BM_MemoryFirstPublication1k_Floor)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_MemoryFirstPublication10k(benchmark::State& state) { memory_first_publication_pass(state, 10000); }
BENCHMARK(BM_MemoryFirstPublication10k)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_MemoryFirstPublication10k_Floor(benchmark::State& state) { memory_first_publication_floor(state, 10000); }
BENCHMARK(BM_MemoryFirstPublication10k_Floor)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
