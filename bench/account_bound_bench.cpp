// Version 9 of the continuity schema, the account-bound reseal, over an
// upgraded workspace database whose account-scoped ledger holds N legacy (v2)
// sealed values (N/2 rows, payload and envelope), side by side with its floor
// and with a second start:
//   BM_AccountBoundV9_<N>_RealKeyring      the whole version 9 step with the OS
//                                          keyring store (OsContinuityKeyStore)
//                                          on a private gnome-keyring; the
//                                          counter keyring_reads is how often it
//                                          reached the keyring;
//   BM_AccountBoundFloor_<N>               the same number of AES-256-GCM values
//                                          opened and sealed again under a key in
//                                          memory and written back by plain
//                                          UPDATEs in one transaction;
//   BM_SecondStartAfterV9_RealKeyring      version 9 found recorded (the cached
//                                          check) against its floor,
//   BM_OpenDatabaseAndReadLedgerOnce       opening the database and reading the
//                                          migration ledger once.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "continuity_keyring.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "ondova/at_rest/account_bound_migration.h"
#include "ondova/at_rest/migration.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"

namespace {

using namespace talix;
using bench::real_keyring;

std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "talix-account-bound-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        return std::filesystem::path(templ);
    }();
    return dir;
}

storage::Connection open(const std::string& path) {
    auto db = storage::Connection::open(path);
    if (!db || !db->apply_recipe()) std::abort();
    return std::move(*db);
}

// A workspace database at version 8 (signed in as account.42, data key in
// the keyring) whose account-scoped ledger holds `values` v2 values.
storage::Connection prepare_v8_database(const std::string& path, int values) {
    auto db = open(path);
    if (!db.exec("CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, account_id INTEGER, email "
                 "TEXT, display_name TEXT, access_source TEXT, session_credential_id TEXT, message TEXT NOT NULL, "
                 "signed_in INTEGER NOT NULL, updated_at TEXT NOT NULL); INSERT INTO account_state (id, status, "
                 "account_id, message, signed_in, updated_at) VALUES ('default', 'signed_in', 42, '', 1, 't');"))
        std::abort();
    ondova::migrations::ContinuityAtRestCryptoMigration at_rest(real_keyring());
    const auto* v7 = ondova::migrations::find_migration(7);
    if (!ondova::migrations::create_ledger(db) ||
        !ondova::migrations::apply_all(db, ondova::migrations::MIGRATIONS.first(6)) ||
        !at_rest.migrate(db, *v7, ondova::migrations::current_checksum(*v7)) ||
        !ondova::migrations::apply_all(db, ondova::migrations::MIGRATIONS.subspan(7, 1)))
        std::abort();
    ondova::crypto::OperationKeyCache keys(real_keyring());
    if (!db.exec("BEGIN")) std::abort();
    auto insert = db.prepare(
        "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, "
        "origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, "
        "entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, content_hash, "
        "signature_algorithm, signature_key_id, signature_value, envelope_json, received_at) VALUES ('account.42', ?1, "
        "'device.phone', 'rt', 'ondova', 'stream-a', ?2, 'w', 0, 'n', 't', 'ent', 'conversations.messages', "
        "'message.created', 1, 0, 'c', 'c', ?3, 'h', 'Ed25519', 'k', 's', ?4, 't')");
    if (!insert) std::abort();
    for (int i = 0; i < values / 2; ++i) {
        const std::string event = fmt::format("evt-{}", i);
        ondova::crypto::ContinuityFieldBinding binding;
        binding.revision = 1;
        binding.entity_id = event;
        binding.entity_type = "conversations.messages";
        binding.source_device_id = "device.phone";
        binding.field = "payload";
        auto payload = ondova::crypto::protect_unbound_legacy_v2_with_store(
            db, keys, binding, fmt::format(R"({{"text":"Message number {} with a few words of ordinary text"}})", i));
        binding.field = "envelope";
        auto envelope = ondova::crypto::protect_unbound_legacy_v2_with_store(
            db, keys, binding, fmt::format(R"({{"eventId":"{}","schema":"continuity.v1"}})", event));
        if (!payload || !envelope) std::abort();
        insert->reset();
        if (!insert->bind_all(event, i + 1, *payload, *envelope) || !insert->run()) std::abort();
    }
    if (!db.exec("COMMIT")) std::abort();
    return db;
}

void run_v9(benchmark::State& state) {
    const int values = static_cast<int>(state.range(0));
    const auto* v9 = ondova::migrations::find_migration(9);
    int round = 0;
    int reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = (bench_dir() / fmt::format("v9-{}-{}.db", values, round++)).string();
        auto db = prepare_v8_database(path, values);
        bench::CountingKeyStore counting(real_keyring());
        state.ResumeTiming();
        if (!ondova::migrations::apply_account_bound_crypto_v9(db, *v9, counting)) {
            state.SkipWithError("version 9 failed");
            break;
        }
        reads = counting.loads.load();
    }
    state.counters["values"] = values;
    state.counters["keyring_reads"] = reads;
}
BENCHMARK(run_v9)->Name("BM_AccountBoundV9_RealKeyring")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor: AES-256-GCM values under a key in memory, opened, sealed again
// and written back by plain UPDATEs in one transaction.
void run_floor(benchmark::State& state) {
    const int values = static_cast<int>(state.range(0));
    crypto::Bytes key(crypto::AES256_KEY_SIZE);
    crypto::fill_random(key);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = (bench_dir() / fmt::format("floor-{}-{}.db", values, round++)).string();
        auto db = open(path);
        if (!db.exec("CREATE TABLE sealed (value BLOB NOT NULL); BEGIN")) std::abort();
        auto insert = db.prepare("INSERT INTO sealed (value) VALUES (?1)");
        for (int i = 0; i < values; ++i) {
            crypto::Bytes nonce(crypto::AES_GCM_NONCE_SIZE);
            crypto::fill_random(nonce);
            const std::string text = fmt::format(R"({{"text":"Message number {} with a few words of ordinary text"}})", i);
            auto sealed = crypto::aes256_gcm_seal(key, nonce, crypto::as_bytes(text), crypto::as_bytes("aad"));
            if (!sealed) std::abort();
            sealed->insert(sealed->begin(), nonce.begin(), nonce.end());
            insert->reset();
            if (!insert->bind_all(*sealed) || !insert->run()) std::abort();
        }
        if (!db.exec("COMMIT")) std::abort();
        state.ResumeTiming();

        if (!db.exec("BEGIN IMMEDIATE")) std::abort();
        using Row = std::pair<std::int64_t, std::vector<std::uint8_t>>;
        auto rows = db.query_all("SELECT rowid, value FROM sealed",
                                 [](const storage::Statement& row) { return Row{row.column_int64(0), row.column_blob(1)}; });
        auto update = db.prepare("UPDATE sealed SET value = ?1 WHERE rowid = ?2");
        if (!rows || !update) std::abort();
        for (const auto& [rowid, stored] : *rows) {
            const crypto::ByteView all(stored);
            auto opened = crypto::aes256_gcm_open(key, all.first(crypto::AES_GCM_NONCE_SIZE),
                                                  all.subspan(crypto::AES_GCM_NONCE_SIZE), crypto::as_bytes("aad"));
            if (!opened) std::abort();
            crypto::Bytes nonce(crypto::AES_GCM_NONCE_SIZE);
            crypto::fill_random(nonce);
            auto sealed = crypto::aes256_gcm_seal(key, nonce, *opened, crypto::as_bytes("aad"));
            if (!sealed) std::abort();
            sealed->insert(sealed->begin(), nonce.begin(), nonce.end());
            update->reset();
            if (!update->bind_all(*sealed, rowid) || !update->run()) std::abort();
        }
        if (!db.exec("COMMIT")) std::abort();
    }
    state.counters["values"] = values;
}
BENCHMARK(run_floor)->Name("BM_AccountBoundFloor")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A second start: version 9 recorded and its verification cached.
void run_second_start(benchmark::State& state) {
    const std::string path = (bench_dir() / "second-start.db").string();
    const auto* v9 = ondova::migrations::find_migration(9);
    // The benchmark body runs more than once; the database is made once.
    static bool prepared = false;
    if (!prepared) {
        prepared = true;
        auto db = prepare_v8_database(path, 10'000);
        for (int run = 0; run < 2; ++run) {
            if (auto done = ondova::migrations::apply_account_bound_crypto_v9(db, *v9, real_keyring()); !done) {
                std::fprintf(stderr, "account_bound_bench: %s\n", done.error().c_str());
                std::abort();
            }
        }
    }
    int reads = 0;
    for (auto _ : state) {
        auto db = open(path);
        bench::CountingKeyStore counting(real_keyring());
        if (!ondova::migrations::apply_account_bound_crypto_v9(db, *v9, counting)) {
            state.SkipWithError("check failed");
            break;
        }
        reads = counting.loads.load();
    }
    state.counters["keyring_reads"] = reads;
}
BENCHMARK(run_second_start)->Name("BM_SecondStartAfterV9_RealKeyring")->Unit(benchmark::kMillisecond);

void run_open_and_read_ledger(benchmark::State& state) {
    const std::string path = (bench_dir() / "second-start.db").string();
    for (auto _ : state) {
        auto db = open(path);
        auto rows = db.query_all("SELECT version, checksum FROM ondova_schema_migrations",
                                 [](const storage::Statement& row) { return row.column_text(1); });
        if (!rows) std::abort();
        benchmark::DoNotOptimize(rows->size());
    }
}
BENCHMARK(run_open_and_read_ledger)->Name("BM_OpenDatabaseAndReadLedgerOnce")->Unit(benchmark::kMillisecond);

}  // namespace
