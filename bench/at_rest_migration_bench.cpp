// The continuity at-rest migration (version 7) over a workspace database
// holding 10k plaintext ledger rows (plus one entity row per ten events, 21k
// sealed values in all): the keyring preflight, the staging transaction with
// the backfill and its verifications, the secure rewrite and the completion.
// Two key stores, named in each benchmark's name:
//   _RealKeyring       the OS keyring store (OsContinuityKeyStore) against a
//                      real gnome-keyring on a private D-Bus session, started
//                      as the tests start it (tests/support/keyring_session);
//                      the run reads its data key from it once;
//   _InMemoryKeyStore  a map in memory, so the figure shows the migration's
//                      own cost (SQLite, AES-GCM, JSON) alone.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <memory>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "ondova/at_rest/migration.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "memory_key_store.h"
#include "support/keyring_session.h"

namespace {

using namespace talix;

using bench::MemoryKeyStore;

constexpr int LEDGER_ROWS = 10'000;

// A database migrated through version 6 with the plaintext rows in place.
storage::Connection prepare_database(const std::string& path) {
    auto db = storage::Connection::open(path);
    if (!db || !db->apply_recipe()) std::abort();
    if (!ondova::migrations::create_ledger(*db) ||
        !ondova::migrations::apply_all(*db, ondova::migrations::MIGRATIONS.first(6)))
        std::abort();
    if (!db->exec("BEGIN")) std::abort();
    auto ledger = db->prepare(
        "INSERT INTO ondova_continuity_ledger (event_id, source_device_id, source_runtime_id, origin_product, "
        "stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, "
        "operation, revision, tombstone, correlation_id, causation_id, payload_json, content_hash, "
        "signature_algorithm, signature_key_id, signature_value, envelope_json, received_at) VALUES (?1, "
        "'device.phone', 'rt', 'phone', 'stream-a', ?2, 'w', 0, 'n', '2026-01-01T00:00:00Z', ?3, "
        "'conversations.messages', 'message.created', 1, 0, 'c', 'c', ?4, 'h', 'ed25519', 'k', 's', ?5, 'x')");
    auto entity = db->prepare(
        "INSERT INTO ondova_continuity_entities (entity_id, domain, event_id, revision, tombstone, hlc_wall_time, "
        "hlc_counter, origin_device_id, payload_json, updated_at) VALUES (?1, 'conversations.messages', ?2, 1, 0, "
        "'w', 0, 'device.phone', ?3, 'x')");
    if (!ledger || !entity) std::abort();
    for (int i = 0; i < LEDGER_ROWS; ++i) {
        const std::string event = fmt::format("evt-{}", i);
        const std::string entity_id = fmt::format("ent-{}", i);
        const std::string payload = fmt::format(
            R"({{"data":{{"messageId":"msg-{}","text":"Message number {} with a few words of ordinary text"}}}})", i,
            i);
        const std::string envelope = fmt::format(R"({{"eventId":"{}","schema":"continuity.v1","size":{}}})", event, i);
        ledger->reset();
        if (!ledger->bind_all(event, i + 1, entity_id, payload, envelope) || !ledger->run()) std::abort();
        if (i % 10 == 0) {
            entity->reset();
            if (!entity->bind_all(entity_id, event, payload) || !entity->run()) std::abort();
        }
    }
    if (!db->exec("COMMIT")) std::abort();
    return std::move(*db);
}

// The private keyring, started on the first benchmark that needs it, on the
// main thread, and kept for the program.
ondova::crypto::ContinuityKeyStore& real_keyring() {
    static std::unique_ptr<test::KeyringSession> session = [] {
        auto started = test::KeyringSession::start();
        if (!started) {
            std::fprintf(stderr, "at_rest_migration_bench: %s\n", started.error().c_str());
            std::abort();
        }
        return std::move(*started);
    }();
    static ondova::crypto::OsContinuityKeyStore store;
    return store;
}

void run_migrations(benchmark::State& state, ondova::crypto::ContinuityKeyStore* shared_store) {
    std::string dir_template = (std::filesystem::temp_directory_path() / "talix-at-rest-bench-XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr) std::abort();
    const std::filesystem::path dir(dir_template);
    const auto* entry = ondova::migrations::find_migration(ondova::migrations::AT_REST_CRYPTO_VERSION);
    const std::string checksum = ondova::migrations::current_checksum(*entry);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = (dir / fmt::format("talix-{}.db", round++)).string();
        MemoryKeyStore memory;
        ondova::crypto::ContinuityKeyStore& store = shared_store != nullptr ? *shared_store : memory;
        auto db = prepare_database(path);
        state.ResumeTiming();

        auto migrated = ondova::crypto::run_continuity_crypto_migration(db, store, *entry, checksum);
        if (!migrated) {
            state.SkipWithError("migration failed");
            break;
        }
    }
    state.counters["ledger_rows"] = LEDGER_ROWS;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void BM_AtRestMigration10kLedgerRows_InMemoryKeyStore(benchmark::State& state) { run_migrations(state, nullptr); }
BENCHMARK(BM_AtRestMigration10kLedgerRows_InMemoryKeyStore)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AtRestMigration10kLedgerRows_RealKeyring(benchmark::State& state) {
    run_migrations(state, &real_keyring());
}
BENCHMARK(BM_AtRestMigration10kLedgerRows_RealKeyring)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
