// What every opening of the assistant's store pays for the account binding:
// the migration run's re-verification of every sealed value of all
// accounts, here over N sealed messages split between two accounts. Beside
// it, the floor: the same rows read by plain SQLite and opened with
// AES-256-GCM under the key held in memory. Key stores, named in each
// benchmark's name:
//   _RealKeyring       the OS keyring (a private gnome-keyring on a private
//                      D-Bus session, started as the tests start it);
//   _InMemoryKeyStore  a map in memory, for the cost without the keyring.
// The counter keyring_reads is how many keys one verification read from the
// key store (the aim is one per key).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "continuity_keyring.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "memory_key_store.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/migrations/account_binding.h"
#include "ruvek/migrations/run.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;
using bench::die;
using bench::must;
using bench::real_keyring;

// A migrated workspace database with `messages` sealed messages, half for
// account.1 and half for account.2, sealed under `keys`.
struct Store {
    test::TempDir dir;
    storage::Connection db;
};

std::unique_ptr<Store> make_store(ondova::crypto::ContinuityKeyStore& keys, int messages) {
    auto dir = must(test::TempDir::create("ruvek-verification-bench"), "temp dir");
    auto db = must(storage::Connection::open(dir.file("talix.db")), "open");
    must(db.apply_recipe(), "recipe");
    must(workspace::create_core_tables(db), "core tables");
    must(ondova::migrations::create_ledger(db), "continuity ledger");
    must(ondova::migrations::apply_all(db, ondova::migrations::MIGRATIONS), "continuity schema");
    must(ruvek::migrations::apply_with_account_crypto_failpoint(db, true, keys), "assistant schema");
    ondova::crypto::OperationKeyCache cache(keys);
    must(db.exec("BEGIN"), "begin");
    auto insert = must(db.prepare("INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role,"
                                  " content, status, metadata_json, created_at, payload_ciphertext, provider_order)"
                                  " VALUES (?1, ?2, 'c1', 'user', '', 'completed', '{}', 't', ?3, ?4)"),
                       "prepare");
    const auto seal = [&](const std::string& owner, const char* kind, const std::string& id, const char* field,
                          const std::string& payload) {
        const auto context = ruvek::cipher::RuvekCipherContext::make(owner, kind, id, field);
        auto protected_text = must(ondova::crypto::protect_continuity_text_with_store(
                                       db, cache, ruvek::cipher::field_binding(context), payload),
                                   "seal");
        return must(ruvek::cipher::write_sealed_field({.account_ref = owner,
                                                       .algorithm = std::string(ruvek::cipher::SEALED_ALGORITHM_V3),
                                                       .key_id = std::string(ruvek::cipher::SEALED_KEY_ID),
                                                       .nonce = std::string(ruvek::cipher::SEALED_NONCE),
                                                       .ciphertext = std::move(protected_text)}),
                    "envelope");
    };
    for (const std::string owner : {"account.1", "account.2"}) {
        must(db.execute("INSERT INTO ruvek_conversations VALUES (?1, 'c1', '[sealed]', 'open', 't', 't', ?2)", owner,
                        seal(owner, "conversation", "c1", "title", R"({"title":"Weekly planning"})")),
             "conversation");
    }
    for (int i = 0; i < messages; ++i) {
        const std::string owner = i % 2 == 0 ? "account.1" : "account.2";
        const std::string id = fmt::format("ruvek.message.{}", i);
        const std::string sealed = seal(
            owner, "message", id, "payload",
            fmt::format(R"({{"content":"Message number {} with a few words of ordinary text","metadata":{{}}}})", i));
        insert.reset();
        must(insert.bind_all(owner, id, sealed, 10 * (i + 1)), "bind");
        must(insert.run(), "insert");
    }
    must(db.exec("COMMIT"), "commit");
    return std::make_unique<Store>(Store{std::move(dir), std::move(db)});
}

// state.range(0): sealed messages over the two accounts.
void verify(benchmark::State& state, ondova::crypto::ContinuityKeyStore& keys) {
    const auto store = make_store(keys, static_cast<int>(state.range(0)));
    int reads = 0;
    for (auto _ : state) {
        bench::CountingKeyStore counting(keys);
        ondova::crypto::OperationKeyCache operation(counting);
        auto checked = ruvek::migrations::verify_account_bound_crypto_v4(store->db, operation);
        if (!checked) {
            state.SkipWithError(checked.error().c_str());
            break;
        }
        reads = counting.loads.load();
    }
    state.counters["sealed_values"] = static_cast<double>(state.range(0));
    state.counters["keyring_reads"] = reads;
}

// The floor: read the same rows with plain SQLite and open each protected
// text with AES-256-GCM under the key already in memory.
void floor(benchmark::State& state) {
    bench::MemoryKeyStore keys;
    const auto store = make_store(keys, static_cast<int>(state.range(0)));
    const std::string keyring_account = must(
        store->db.query_one("SELECT keyring_account FROM ondova_continuity_crypto_keys",
                            [](const storage::Statement& s) { return s.column_text(0); }),
        "registry").value_or("");
    const auto key = must(keys.load(keyring_account), "key");
    if (!key) die("no key");
    for (auto _ : state) {
        auto stmt = must(store->db.prepare("SELECT payload_ciphertext FROM ruvek_messages"), "select");
        std::size_t opened = 0;
        while (must(stmt.step(), "step") == storage::Step::Row) {
            const auto sealed = must(ruvek::cipher::read_sealed_field(stmt.column_text(0)), "envelope");
            const auto e = must(ondova::crypto::decode_envelope_for_migration(sealed.ciphertext), "protected text");
            const std::string aad = fmt::format("corvantis.talix.field-at-rest.v3{0}{1}{0}{2}{0}{3}{0}{4}{0}{5}{0}{6}{0}{7}",
                                                '\0', *e.account_ref, e.scope, e.record_id, e.domain, e.revision,
                                                e.device_id, e.field);
            const auto nonce = must(crypto::base64url_decode(e.nonce), "nonce");
            const auto data = must(crypto::base64url_decode(e.ciphertext), "ciphertext");
            opened += must(crypto::aes256_gcm_open(key->reveal(), nonce, data, crypto::as_bytes(aad)), "open").size();
        }
        benchmark::DoNotOptimize(opened);
    }
    state.counters["sealed_values"] = static_cast<double>(state.range(0));
}

void BM_VerifySealedMessages_RealKeyring(benchmark::State& state) { verify(state, real_keyring()); }
void BM_VerifySealedMessages_InMemoryKeyStore(benchmark::State& state) {
    bench::MemoryKeyStore keys;
    verify(state, keys);
}
void BM_PlainReadAndAesGcmOpen_Floor(benchmark::State& state) { floor(state); }

BENCHMARK(BM_VerifySealedMessages_RealKeyring)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VerifySealedMessages_InMemoryKeyStore)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainReadAndAesGcmOpen_Floor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
