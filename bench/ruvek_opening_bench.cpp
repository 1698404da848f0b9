// What one opening of the assistant's store costs as the store grows: the
// whole opening sequence (captured-account check, migration run with the
// re-verification of every sealed value of all accounts, claim, defaults
// with the built-in tools, repair passes) over N sealed messages split
// between two accounts, opened for one of them after its first opening has
// put everything in place. Beside it, in the same run, the floor: the same
// rows read by plain SQLite and opened with AES-256-GCM under the key held
// in memory. Key stores, named in each benchmark's name:
//   _RealKeyring       the OS keyring (a private gnome-keyring on a private
//                      D-Bus session, started as the tests start it);
//   _InMemoryKeyStore  a map in memory, for the cost without the keyring.
// Counters: keyring_reads, the keys one opening read from the key store (the
// aim is one per key; the workspace has one data key), and
// commits_by_openings, how many commits the timed openings made (a store
// with nothing left to do makes none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "continuity_keyring.h"
#include "ruvek_workspace.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "memory_key_store.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/migrations/run.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;
using bench::die;
using bench::must;
using bench::real_keyring;

const accounts::authority::ActiveAccountAuthority AUTHORITY{
    .owner_account_ref = "account.1", .account_id = 1, .authority_revision = 1};

// A workspace database signed in to account.1, with `messages` sealed
// messages (half for account.1, half for account.2, each account with one
// conversation) sealed through the store's own cipher under `keys`, and
// opened once so the defaults are in place.
struct Workspace {
    test::TempDir dir;
    std::string path;
    storage::Connection db;
};

std::unique_ptr<Workspace> make_workspace(ondova::crypto::ContinuityKeyStore& keys, int messages) {
    bench::SealingRuvekWorkspace made("ruvek-opening-bench", keys);
    const std::string path = made.path;
    auto& db = made.db;
    const auto& cipher = made.cipher;
    must(db.exec("BEGIN"), "begin");
    for (const std::string owner : {"account.1", "account.2"}) {
        must(db.execute("INSERT INTO ruvek_conversations VALUES (?1, 'c1', '[sealed]', 'open', 't', 't', ?2)", owner,
                        must(ruvek::store::seal_json(cipher, owner, "conversation", "c1", "title",
                                                     ruvek::store::ConversationPayload{.title = "Weekly planning"}),
                             "seal title")),
             "conversation");
    }
    auto insert = must(db.prepare("INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role,"
                                  " content, status, metadata_json, created_at, payload_ciphertext, provider_order)"
                                  " VALUES (?1, ?2, 'c1', ?3, '', 'completed', '{}', 't', ?4, ?5)"),
                       "prepare");
    for (int i = 0; i < messages; ++i) {
        const std::string owner = i % 2 == 0 ? "account.1" : "account.2";
        const std::string id = fmt::format("ruvek.message.{}", i);
        const std::string sealed = must(
            ruvek::store::seal_json(
                cipher, owner, "message", id, "payload",
                ruvek::store::MessagePayload{
                    .content = fmt::format("Message number {} with a few words of ordinary text", i),
                    .metadata = json::Value::object()}),
            "seal message");
        insert.reset();
        must(insert.bind_all(owner, id, (i / 2) % 2 == 0 ? "user" : "assistant", sealed, 10 * (i + 1)), "bind");
        must(insert.run(), "insert");
    }
    must(db.exec("COMMIT"), "commit");
    auto first = ruvek::store::RuvekStore::open_for_authority(
        path, std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(path, keys), AUTHORITY);
    if (!first) die("first opening: " + first.error());
    return std::make_unique<Workspace>(Workspace{std::move(made.dir), path, std::move(db)});
}

// Moves on every commit by another connection, so it tells whether the
// openings wrote anything.
std::int64_t data_version(storage::Connection& db) {
    return must(db.query_one("PRAGMA data_version", [](const storage::Statement& s) { return s.column_int64(0); }),
                "data version")
        .value_or(0);
}

// state.range(0): sealed messages over the two accounts.
void open_store(benchmark::State& state, ondova::crypto::ContinuityKeyStore& keys) {
    const auto workspace = make_workspace(keys, static_cast<int>(state.range(0)));
    bench::CountingKeyStore counting(keys);
    const auto cipher = std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(workspace->path, counting);
    const std::int64_t version_before = data_version(workspace->db);
    int openings = 0;
    for (auto _ : state) {
        auto opened = ruvek::store::RuvekStore::open_for_authority(workspace->path, cipher, AUTHORITY);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            break;
        }
        ++openings;
    }
    state.counters["sealed_values"] = static_cast<double>(state.range(0));
    state.counters["keyring_reads"] = openings > 0 ? static_cast<double>(counting.loads.load()) / openings : 0.0;
    state.counters["commits_by_openings"] = static_cast<double>(data_version(workspace->db) - version_before);
}

// The floor: read the same rows with plain SQLite and open each protected
// text with AES-256-GCM under the key already in memory.
void floor(benchmark::State& state) {
    bench::MemoryKeyStore keys;
    const auto workspace = make_workspace(keys, static_cast<int>(state.range(0)));
    const std::string keyring_account = must(
        workspace->db.query_one("SELECT keyring_account FROM ondova_continuity_crypto_keys",
                                [](const storage::Statement& s) { return s.column_text(0); }),
        "registry").value_or("");
    const auto key = must(keys.load(keyring_account), "key");
    if (!key) die("no key");
    for (auto _ : state) {
        auto stmt = must(workspace->db.prepare("SELECT payload_ciphertext FROM ruvek_messages"), "select");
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

void BM_OpenStore_RealKeyring(benchmark::State& state) { open_store(state, real_keyring()); }
void BM_OpenStore_InMemoryKeyStore(benchmark::State& state) {
    bench::MemoryKeyStore keys;
    open_store(state, keys);
}
void BM_PlainReadAndAesGcmOpen_Floor(benchmark::State& state) { floor(state); }

BENCHMARK(BM_OpenStore_RealKeyring)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenStore_InMemoryKeyStore)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainReadAndAesGcmOpen_Floor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
