// Re-initialising a workspace whose continuity tables hold 10k sealed values
// (5k ledger rows, payload and envelope each; the argument is the number of
// ledger rows, 0 for the baseline), as start-up does twice and
// every command does again: the whole initialize_workspace_at, which after
// the first run in the process skips the schema steps and the at-rest
// re-check while the file, its schema and the account are unchanged. Beside
// it, the re-check when it has to verify (a full pass, the data key read
// once), as the first run in a process does.
// The values were sealed by the real at-rest migration and stand in the
// tables the re-check reads. Two key stores, named in each benchmark's name:
//   _RealKeyring       the OS keyring store (OsContinuityKeyStore) against a
//                      real gnome-keyring on a private D-Bus session, started
//                      as the tests start it (tests/support/keyring_session);
//   _InMemoryKeyStore  a map in memory, for the cost without the keyring.
// Nobody is signed in, the case whose re-check found no cache entry before.
// _NoKeyStore: the verification cache key alone, which reads no key and,
// with the change log in place, no row of the verified tables.
// BM_FirstInitialisation_BesideOneEvent: the continuity schema run of a
// process's first initialisation (the process cache of the file dropped, as
// every start begins) over a workspace holding the argument's number of
// phone events whose values were sealed for their owner, beside its floor,
// the same run over a workspace holding one event, interleaved in each
// round; next to them the same run with no verified mark (what every start
// paid before the change log, and the first start after an upgrade still
// pays). Real keyring.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "ondova/at_rest/migration.h"
#include "ondova/at_rest/verification.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/commit_mark.h"
#include "storage/sqlite.h"
#include "memory_key_store.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_layout.h"

namespace {

using namespace talix;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "workspace_reinit_bench: %s\n", what.c_str());
    std::exit(1);
}

using bench::MemoryKeyStore;

constexpr int LEDGER_ROWS = 5'000;  // two sealed values each

// A workspace whose continuity ledger holds LEDGER_ROWS rows sealed by the
// at-rest migration, under the given key store.
struct Workspace {
    test::TempDir dir;
    std::filesystem::path root;

    int rows;

    Workspace(ondova::crypto::ContinuityKeyStore& store, int ledger_rows = LEDGER_ROWS)
        : dir(make_dir()), root(dir.path() / "workspace"), rows(ledger_rows) {
        if (auto made = workspace::create_workspace_folders(root); !made) die(made.error());
        plant_plaintext();
        // The first initialisation seals the plaintext (version 7); version 8
        // then moves it aside, and it is put back where the re-check reads it.
        if (auto first = workspace::initialize_workspace_at(root, store); !first) die(first.error());
        restore_sealed_rows();
    }

    static test::TempDir make_dir() {
        auto made = test::TempDir::create("workspace-reinit-bench");
        if (!made) die(made.error());
        return std::move(*made);
    }

    storage::Connection open() const {
        auto db = workspace::open_database(root);
        if (!db) die(db.error());
        return std::move(*db);
    }

    void plant_plaintext() const {
        auto db = open();
        if (!ondova::migrations::create_ledger(db) ||
            !ondova::migrations::apply_all(db, ondova::migrations::MIGRATIONS.first(6)))
            die("schema through version 6");
        if (!db.exec("BEGIN")) die("begin");
        auto ledger = db.prepare(
            "INSERT INTO ondova_continuity_ledger (event_id, source_device_id, source_runtime_id, origin_product, "
            "stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, "
            "entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, content_hash, "
            "signature_algorithm, signature_key_id, signature_value, envelope_json, received_at) VALUES (?1, "
            "'device.phone', 'rt', 'phone', 'stream-a', ?2, 'w', 0, 'n', '2026-01-01T00:00:00Z', ?3, "
            "'conversations.messages', 'message.created', 1, 0, 'c', 'c', ?4, 'h', 'ed25519', 'k', 's', ?5, 'x')");
        if (!ledger) die(ledger.error());
        for (int i = 0; i < rows; ++i) {
            const std::string event = fmt::format("evt-{}", i);
            const std::string payload = fmt::format(
                R"({{"data":{{"messageId":"msg-{}","text":"Message number {} with a few words of ordinary text"}}}})",
                i, i);
            const std::string envelope = fmt::format(R"({{"eventId":"{}","schema":"continuity.v1"}})", event);
            ledger->reset();
            if (!ledger->bind_all(event, i + 1, fmt::format("ent-{}", i), payload, envelope) || !ledger->run())
                die("plant");
        }
        if (!db.exec("COMMIT")) die("commit");
    }

    void restore_sealed_rows() const {
        auto db = open();
        auto columns = ondova::migrations::sqlite_table_columns(db, "ondova_continuity_ledger_legacy_v8");
        if (!columns || columns->empty()) die("legacy ledger columns");
        std::string list;
        for (const std::string& column : *columns) list += (list.empty() ? "" : ", ") + column;
        auto copied = db.exec(fmt::format(
            "INSERT INTO ondova_continuity_ledger (owner_account_ref, {0}) SELECT 'account.42', {0} FROM "
            "ondova_continuity_ledger_legacy_v8",
            list));
        if (!copied) die(copied.error());
    }
};

ondova::crypto::ContinuityKeyStore& real_keyring() {
    static std::unique_ptr<test::KeyringSession> session = [] {
        auto started = test::KeyringSession::start();
        if (!started) die(started.error());
        return std::move(*started);
    }();
    static ondova::crypto::OsContinuityKeyStore store;
    return store;
}

// state.range(0): ledger rows (two sealed values each).
void reinitialise(benchmark::State& state, ondova::crypto::ContinuityKeyStore& store) {
    Workspace workspace(store, static_cast<int>(state.range(0)));
    // The first re-initialisation verifies the planted values once.
    if (auto warm = workspace::initialize_workspace_at(workspace.root, store); !warm) die(warm.error());
    for (auto _ : state) {
        auto again = workspace::initialize_workspace_at(workspace.root, store);
        if (!again) {
            state.SkipWithError(again.error().c_str());
            break;
        }
    }
    state.counters["sealed_values"] = 2 * static_cast<double>(state.range(0));
}

void BM_WorkspaceReinit10kSealedValues_RealKeyring(benchmark::State& state) { reinitialise(state, real_keyring()); }
BENCHMARK(BM_WorkspaceReinit10kSealedValues_RealKeyring)->Arg(LEDGER_ROWS)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WorkspaceReinit10kSealedValues_InMemoryKeyStore(benchmark::State& state) {
    MemoryKeyStore store;
    reinitialise(state, store);
}
BENCHMARK(BM_WorkspaceReinit10kSealedValues_InMemoryKeyStore)
    ->Arg(LEDGER_ROWS)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_VerificationCacheKey10kSealedValues_NoKeyStore(benchmark::State& state) {
    MemoryKeyStore store;  // only to build the workspace; the key reads none
    Workspace workspace(store);
    auto db = workspace.open();
    for (auto _ : state) {
        auto key = ondova::crypto::continuity_verification_key(db, ondova::crypto::ContinuityVerificationMode::Unbound);
        if (!key) {
            state.SkipWithError("no key");
            break;
        }
        benchmark::DoNotOptimize(key->storage_fingerprint.data());
    }
    state.counters["sealed_values"] = 2 * LEDGER_ROWS;
}
BENCHMARK(BM_VerificationCacheKey10kSealedValues_NoKeyStore)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A workspace as the phone link leaves it: the whole schema made by a real
// initialisation, then `events` ledger rows whose payload and envelope are
// sealed for their owner account as the push path seals them, under the
// workspace's own data key.
struct PhoneHistoryWorkspace {
    test::TempDir dir = Workspace::make_dir();
    std::filesystem::path root = dir.path() / "workspace";

    PhoneHistoryWorkspace(ondova::crypto::ContinuityKeyStore& backing, int events) {
        if (auto made = workspace::create_workspace_folders(root); !made) die(made.error());
        if (auto first = workspace::initialize_workspace_at(root, backing); !first) die(first.error());
        auto db = open();
        ondova::crypto::OperationKeyCache store(backing);
        if (!db.exec("BEGIN IMMEDIATE")) die("begin");
        auto ledger = db.prepare(
            "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, "
            "origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, "
            "entity_id, entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, "
            "content_hash, signature_algorithm, signature_key_id, signature_value, envelope_json, received_at) VALUES "
            "('account.42', ?1, 'device.phone', 'rt', 'ondova', 'stream-a', ?2, 'w', 0, 'n', 't', ?3, "
            "'conversations.messages', 'message.created', 1, 0, 'c', 'c', ?4, 'h', 'Ed25519', 'k', 's', ?5, 't')");
        if (!ledger) die(ledger.error());
        for (int i = 0; i < events; ++i) {
            const std::string event = fmt::format("evt-{}", i);
            const auto sealed = [&](const char* field, const std::string& text) {
                ondova::crypto::ContinuityFieldBinding binding;
                binding.revision = 1;
                binding.entity_id = event;
                binding.entity_type = "conversations.messages";
                binding.field = field;
                binding.account_ref = "account.42";
                binding.source_device_id = "device.phone";
                auto value = ondova::crypto::protect_continuity_text_with_store(db, store, binding, text);
                if (!value) die(value.error());
                return std::move(*value);
            };
            const std::string payload = sealed(
                "payload",
                fmt::format(R"({{"data":{{"messageId":"msg-{}","text":"Message number {} in a phone history"}}}})",
                            i, i));
            const std::string envelope =
                sealed("envelope", fmt::format(R"({{"eventId":"{}","schema":"continuity.v1"}})", event));
            ledger->reset();
            if (!ledger->bind_all(event, i + 1, fmt::format("ent-{}", i), payload, envelope) || !ledger->run())
                die("plant");
        }
        if (!db.exec("COMMIT")) die("commit");
    }

    storage::Connection open() const {
        auto db = workspace::open_database(root);
        if (!db) die(db.error());
        return std::move(*db);
    }
};

// The continuity schema run of a process's first initialisation, as the
// workspace initialisation runs it (missing keys tolerated), with the
// process cache of the file dropped as every start begins; optionally with
// the durable mark dropped too. What else a start does does not depend on
// the phone's history.
double timed_first_initialisation(const PhoneHistoryWorkspace& workspace, ondova::crypto::ContinuityKeyStore& store,
                                  bool drop_mark) {
    auto db = workspace.open();
    if (drop_mark && !db.exec("DELETE FROM ondova_continuity_verification_mark")) die("drop the mark");
    ondova::crypto::invalidate_continuity_verification_cache_for(db);
    ondova::migrations::ContinuityAtRestCryptoMigration at_rest(store);
    at_rest.tolerate_locked_sealed_values();
    const auto started = std::chrono::steady_clock::now();
    if (auto done = ondova::migrations::apply(db, &at_rest); !done) die(done.error());
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (at_rest.locked_by()) die(*at_rest.locked_by());
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// state.range(0): phone events (ledger rows, two sealed values each).
void BM_FirstInitialisation_BesideOneEvent(benchmark::State& state) {
    auto& store = real_keyring();
    PhoneHistoryWorkspace floor(store, 1);
    PhoneHistoryWorkspace used(store, static_cast<int>(state.range(0)));
    // The first start after the rows were written verifies them and marks
    // the state; every counted start comes after it.
    (void)timed_first_initialisation(floor, store, false);
    (void)timed_first_initialisation(used, store, false);
    std::vector<double> floor_ms, used_ms, unmarked_ms, ratio;
    bool used_first = false;
    for (auto _ : state) {
        double one = 0;
        double many = 0;
        if (used_first) {
            many = timed_first_initialisation(used, store, false);
            one = timed_first_initialisation(floor, store, false);
        } else {
            one = timed_first_initialisation(floor, store, false);
            many = timed_first_initialisation(used, store, false);
        }
        used_first = !used_first;
        floor_ms.push_back(one);
        used_ms.push_back(many);
        ratio.push_back(many / one);
        unmarked_ms.push_back(timed_first_initialisation(used, store, true));
    }
    const std::uint64_t before = ondova::crypto::continuity_values_checked();
    (void)timed_first_initialisation(used, store, false);
    state.counters["values_checked_per_start"] =
        static_cast<double>(ondova::crypto::continuity_values_checked() - before);
    state.counters["events"] = static_cast<double>(state.range(0));
    state.counters["floor_ms"] = median(floor_ms);
    state.counters["start_ms"] = median(used_ms);
    state.counters["ratio"] = median(ratio);
    state.counters["unmarked_start_ms"] = median(unmarked_ms);
}
// The re-check that has to verify: the cache entry and the durable mark of
// the file are dropped before each round, so the pass opens every value
// (reading the key once). The values are sealed for their owner account, as
// the push path seals them, so the account-bound pass a signed-in start runs
// accepts them.
void full_recheck(benchmark::State& state, ondova::crypto::ContinuityKeyStore& store) {
    PhoneHistoryWorkspace workspace(store, LEDGER_ROWS);
    auto db = workspace.open();
    ondova::migrations::ContinuityAtRestCryptoMigration at_rest(store);
    for (auto _ : state) {
        state.PauseTiming();
        // No mark either: a start that vouches for nothing.
        (void)db.exec("DELETE FROM ondova_continuity_verification_mark");
        ondova::crypto::invalidate_continuity_verification_cache_for(db);
        state.ResumeTiming();
        auto checked = at_rest.verify_completed(db);
        if (!checked) {
            state.SkipWithError(checked.error().c_str());
            break;
        }
    }
    const std::uint64_t before = ondova::crypto::continuity_values_checked();
    (void)db.exec("DELETE FROM ondova_continuity_verification_mark");
    ondova::crypto::invalidate_continuity_verification_cache_for(db);
    if (auto checked = at_rest.verify_completed(db); !checked) state.SkipWithError(checked.error().c_str());
    const auto opened = ondova::crypto::continuity_values_checked() - before;
    if (opened < 2 * LEDGER_ROWS) state.SkipWithError(fmt::format("only {} values were opened", opened).c_str());
    state.counters["sealed_values"] = 2 * LEDGER_ROWS;
    state.counters["values_opened_per_pass"] = static_cast<double>(opened);
}

void BM_AtRestFullRecheck10kSealedValues_RealKeyring(benchmark::State& state) { full_recheck(state, real_keyring()); }
BENCHMARK(BM_AtRestFullRecheck10kSealedValues_RealKeyring)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AtRestFullRecheck10kSealedValues_InMemoryKeyStore(benchmark::State& state) {
    MemoryKeyStore store;
    full_recheck(state, store);
}
BENCHMARK(BM_AtRestFullRecheck10kSealedValues_InMemoryKeyStore)->Unit(benchmark::kMillisecond)->Iterations(5);

// The process cache's key over a workspace with the change log in place (the
// argument's number of phone events): it reads the log's extent, the mark
// and the decisive records, none of the sealed rows.
void BM_VerificationCacheKeyWithChangeLog(benchmark::State& state) {
    auto& store = real_keyring();
    PhoneHistoryWorkspace used(store, static_cast<int>(state.range(0)));
    (void)timed_first_initialisation(used, store, false);
    auto db = used.open();
    for (auto _ : state) {
        auto key =
            ondova::crypto::continuity_verification_key(db, ondova::crypto::ContinuityVerificationMode::AccountBound);
        if (!key) {
            state.SkipWithError("no key");
            break;
        }
        benchmark::DoNotOptimize(key->storage_fingerprint.data());
    }
    state.counters["events"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_VerificationCacheKeyWithChangeLog)->Arg(1)->Arg(25'000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK(BM_FirstInitialisation_BesideOneEvent)
    ->Arg(2'500)
    ->Arg(25'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);


// BM_NewWorkspace: the first initialisation of a workspace that does not
// exist yet, as every first start (and every test fixture) pays it: folders,
// the whole schema and the seeds, under the real keyring. The counter is the
// commits it made to the workspace's database; each is a write of the log
// to disk.
void BM_NewWorkspace_RealKeyring(benchmark::State& state) {
    auto& store = real_keyring();
    std::uint64_t commits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir = Workspace::make_dir();
        const std::filesystem::path root = dir.path() / "workspace";
        state.ResumeTiming();
        auto made = workspace::initialize_workspace_at(root, store);
        if (!made) {
            state.SkipWithError(made.error().c_str());
            break;
        }
        state.PauseTiming();
        auto db = workspace::open_database(root);
        if (!db) die(db.error());
        commits = storage::commit_mark(db->main_file_name()).commits;
        state.ResumeTiming();
    }
    state.counters["commits"] = static_cast<double>(commits);
}
BENCHMARK(BM_NewWorkspace_RealKeyring)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
