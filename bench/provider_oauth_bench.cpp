// Cost of keeping a provider OAuth token as the sign-in does it: the sealed
// store with its read-back, then a load, each reading the account's key from
// the real OS keyring (a private gnome-keyring on a private bus, never the
// user's) and opening the workspace database. Against it, the floor any
// design pays: one keyring read, one raw AES-256-GCM seal and one SQLite
// upsert of the row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "keyring/credential_store.h"
#include "providers/oauth/records.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using namespace talix::providers::oauth;

constexpr std::int64_t OWNER = 42;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "provider_oauth_bench: %s\n", what.c_str());
    std::exit(1);
}

struct World {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        auto made = test::TempDir::create("talix-oauth-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        std::filesystem::create_directories(dir->path() / "system");
        env.set("TALIX_OS_WORKSPACE_ROOT", dir->path().string());
        auto db = workspace::open_database(dir->path());
        if (!db) die(db.error());
        if (auto made_table = migrate_provider_oauth_sealed_secrets(*db); !made_table) die(made_table.error());
        if (auto cipher = provider_oauth_cipher(OWNER); !cipher) die(cipher.error());
    }
};

World& world() {
    static World w;
    return w;
}

const json::Value& payload() {
    static const json::Value value = *json::parse_strict(
        R"({"access_token":")" + std::string(1200, 'a') + R"(","refresh_token":")" + std::string(64, 'r') +
        R"(","expires_in":3600,"_talix":{"provider":"openai","tokenUrl":"https://auth.openai.com/oauth/token"}})");
    return value;
}

void BM_SealedTokenStoreVerifyAndLoad(benchmark::State& state) {
    world();
    const std::string ref = provider_oauth_token_id(OWNER, "openai", "bench-state");
    for (auto _ : state) {
        if (auto stored = store_and_verify_provider_oauth_token(ref, payload()); !stored) {
            state.SkipWithError(stored.error().c_str());
            break;
        }
        auto loaded = load_provider_oauth_token(ref);
        if (!loaded) {
            state.SkipWithError(loaded.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(loaded->size());
    }
}
BENCHMARK(BM_SealedTokenStoreVerifyAndLoad)->Unit(benchmark::kMicrosecond);

void BM_FloorKeyringReadRawSealAndUpsert(benchmark::State& state) {
    auto& w = world();
    const std::string text = payload().dump();
    const std::string aad = R"({"eventId":"ref","fieldNames":["tokenPayload"],"memoryId":"m","revision":1})";
    auto db = workspace::open_database(w.dir->path());
    if (!db) die(db.error());
    (void)db->exec("CREATE TABLE IF NOT EXISTS floor_rows (id TEXT PRIMARY KEY, sealed TEXT NOT NULL)");
    auto upsert = db->prepare(
        "INSERT INTO floor_rows (id, sealed) VALUES ('row', ?1) ON CONFLICT(id) DO UPDATE SET sealed = excluded.sealed");
    if (!upsert) die(upsert.error());
    for (auto _ : state) {
        auto handle = keyring::linux::Entry::create(PROVIDER_TOKEN_CIPHER_SERVICE,
                                                    "account:" + std::to_string(OWNER) + ":provider-oauth");
        if (!handle) {
            state.SkipWithError(handle.error().text().c_str());
            break;
        }
        auto stored = handle->get_password();
        if (!stored) {
            state.SkipWithError(stored.error().text().c_str());
            break;
        }
        auto key = talix::crypto::base64url_decode(stored->reveal());
        const auto nonce = talix::crypto::random_bytes(talix::crypto::AES_GCM_NONCE_SIZE);
        auto sealed = talix::crypto::aes256_gcm_seal(*key, nonce, talix::crypto::as_bytes(text),
                                                     talix::crypto::as_bytes(aad));
        secure_zero(key->data(), key->size());
        upsert->reset();
        if (!upsert->bind(1, talix::crypto::base64url_encode(*sealed)) || !upsert->run()) {
            state.SkipWithError("upsert failed");
            break;
        }
    }
}
BENCHMARK(BM_FloorKeyringReadRawSealAndUpsert)->Unit(benchmark::kMicrosecond);

}  // namespace
