// Cost of one sealed continuity value: seal then open under the real OS
// keyring (a private gnome-keyring on a private bus, never the user's). Keys
// are never cached, so each seal and each open reads the registry row and the
// keyring entry again; the keyring round trips over D-Bus dominate. For
// contrast, the bare AES-256-GCM work of the same value with the key in hand.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using namespace talix::ondova::crypto;

constexpr const char* REGISTRY_SQL =
    "CREATE TABLE ondova_continuity_crypto_keys (key_id TEXT PRIMARY KEY, keyring_service TEXT NOT NULL,"
    " keyring_account TEXT NOT NULL UNIQUE, algorithm TEXT NOT NULL CHECK (algorithm = 'AES-256-GCM'),"
    " status TEXT NOT NULL CHECK (status IN ('active', 'decrypt_only', 'retired')), created_at TEXT NOT NULL,"
    " retired_at TEXT);"
    "CREATE UNIQUE INDEX idx_ondova_continuity_crypto_active_key ON ondova_continuity_crypto_keys (status)"
    " WHERE status = 'active';";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "continuity_seal_bench: %s\n", what.c_str());
    std::exit(1);
}

// One keyring and one workspace database for the whole program, made on the
// main thread before the first benchmark runs.
struct World {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    std::optional<storage::Connection> db;
    OsContinuityKeyStore store;

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        auto made = test::TempDir::create("continuity-seal-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        auto opened = storage::Connection::open(dir->file("talix.db"));
        if (!opened) die(opened.error());
        db.emplace(std::move(*opened));
        if (auto r = db->apply_recipe(); !r) die(r.error());
        if (auto r = db->exec(REGISTRY_SQL); !r) die(r.error());
        if (auto key = ensure_active_key(*db, store); !key) die(key.error());
    }
};

World& world() {
    static World w;
    return w;
}

ContinuityFieldBinding bench_binding() {
    ContinuityFieldBinding b;
    b.revision = 12;
    b.entity_id = "evt-0123456789abcdef";
    b.entity_type = "ledger.event";
    b.field = "payload";
    b.account_ref = "account.42";
    b.source_device_id = "device.talix.local";
    return b;
}

void BM_SealOpenWithKeyring(benchmark::State& state) {
    World& w = world();
    const ContinuityFieldBinding b = bench_binding();
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto sealed = protect_continuity_text_with_store(*w.db, w.store, b, text);
        if (!sealed) {
            state.SkipWithError(sealed.error().c_str());
            break;
        }
        auto opened = reveal_continuity_bytes_with_store(*w.db, w.store, b, *sealed);
        if (!opened || opened->size() != text.size()) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealOpenWithKeyring)->Arg(64)->Arg(4096)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

// The keyring read alone (one load of the active key's entry), which every
// seal and every open pays once.
void BM_KeyringKeyRead(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto key = ensure_active_key(*w.db, w.store);
        if (!key) {
            state.SkipWithError(key.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(key->key.reveal().data());
    }
}
BENCHMARK(BM_KeyringKeyRead)->Unit(benchmark::kMicrosecond);

void BM_AesGcmOnly(benchmark::State& state) {
    const auto key = talix::crypto::random_bytes(32);
    const auto nonce = talix::crypto::random_bytes(12);
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    const std::string aad = "corvantis.talix.field-at-rest.v3";
    for (auto _ : state) {
        auto sealed = talix::crypto::aes256_gcm_seal(key, nonce, talix::crypto::as_bytes(text),
                                                     talix::crypto::as_bytes(aad));
        auto opened = talix::crypto::aes256_gcm_open(key, nonce, *sealed, talix::crypto::as_bytes(aad));
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmOnly)->Arg(64)->Arg(4096)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
