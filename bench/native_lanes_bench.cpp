// The lanes snapshot the settings panel reads, against its floor, side by
// side in one run: read_native_lanes_snapshot (the account frame with its
// workspace initialisation, both lane snapshots, and a binding hash over all
// of the account's vault entries per lane) with 0, 100 and 1,000 vault
// entries, and plain SQLite selects of the same rows plus one SHA-256 over
// the same bytes. A real workspace, account 7 signed in with its session in
// a private keyring (never the user's).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "crypto/sha256.h"
#include "native_lanes/commands.h"
#include "native_lanes/snapshot.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "native_lanes_bench: %s\n", what.c_str());
    std::exit(1);
}

struct World {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::filesystem::path root;
    std::int64_t entries = -1;

    World() {
        auto session = test::KeyringSession::start();
        if (!session) die(session.error());
        keyring = std::move(*session);
        auto made = test::TempDir::create("native-lanes-bench");
        if (!made) die(made.error());
        dir.emplace(std::move(*made));
        root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        if (auto ready = workspace::initialize_workspace_at(root); !ready) die(ready.error());
        auto db = open();
        if (auto signed_in = test::sign_in_workspace_account(db, 7); !signed_in) die(signed_in.error());
        if (auto made_table = db.exec(
                "CREATE TABLE IF NOT EXISTS vault_entries (entry_id TEXT PRIMARY KEY, owner_account_ref TEXT NOT NULL,"
                " provider_id TEXT NOT NULL, provider_label TEXT NOT NULL, credential_kind TEXT NOT NULL,"
                " secret_ref TEXT, priority INTEGER NOT NULL DEFAULT 0, is_default INTEGER NOT NULL DEFAULT 0,"
                " health_state TEXT NOT NULL, status TEXT NOT NULL, device_availability TEXT NOT NULL DEFAULT 'local',"
                " revision INTEGER NOT NULL DEFAULT 1, updated_at TEXT NOT NULL)");
            !made_table)
            die(made_table.error());
    }

    storage::Connection open() {
        auto db = workspace::open_database(root);
        if (!db) die(db.error());
        return std::move(*db);
    }

    // Disabled entries of other providers: every one is hashed, none serves a lane.
    void fill(std::int64_t count) {
        if (count == entries) return;
        auto db = open();
        if (auto cleared = db.exec("DELETE FROM vault_entries"); !cleared) die(cleared.error());
        for (std::int64_t i = 0; i < count; ++i) {
            auto added = db.execute(
                "INSERT INTO vault_entries (entry_id, owner_account_ref, provider_id, provider_label, credential_kind,"
                " secret_ref, health_state, status, revision, updated_at) VALUES (?1, 'account.7', 'anthropic',"
                " 'Anthropic', 'api_key', ?2, 'verified', 'disabled', ?3, '2026-01-01T00:00:00.000Z')",
                "entry-" + std::to_string(100000 + i), "vault:" + std::to_string(i), i + 1);
            if (!added) die(added.error());
        }
        entries = count;
    }
};

World& world() {
    static World instance;
    return instance;
}

void BM_lanes_snapshot(benchmark::State& state) {
    world().fill(state.range(0));
    for (auto _ : state) {
        auto snapshot = native_lanes::read_native_lanes_snapshot();
        if (!snapshot) die(snapshot.error());
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["vault_entries"] = static_cast<double>(state.range(0));
}

// The two lane snapshots alone on an open connection (no frame, no workspace
// initialisation): where the framed read's time goes.
void BM_lanes_snapshot_unframed(benchmark::State& state) {
    world().fill(state.range(0));
    auto db = world().open();
    for (auto _ : state) {
        auto snapshot = native_lanes::lanes_snapshot(db, "account.7");
        if (!snapshot) die(snapshot.error());
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["vault_entries"] = static_cast<double>(state.range(0));
}

// The same rows read with plain selects (the two settings rows and, for each
// lane, every vault entry of the account) and one SHA-256 over their bytes.
void BM_plain_selects_floor(benchmark::State& state) {
    world().fill(state.range(0));
    for (auto _ : state) {
        auto db = world().open();
        std::string bytes;
        for (const char* lane : {"node", "zurirorer"}) {
            auto settings = db.query_all(
                "SELECT provider_id, model_id, route_kind, updated_at FROM native_lane_settings"
                " WHERE owner_account_ref = 'account.7' AND lane = ?1",
                [](const storage::Statement& r) { return r.column_text(0) + r.column_text(1) + r.column_text(3); },
                lane);
            if (!settings) die(settings.error());
            auto rows = db.query_all(
                "SELECT entry_id, revision, updated_at FROM vault_entries WHERE owner_account_ref = 'account.7'"
                " ORDER BY entry_id",
                [](const storage::Statement& r) {
                    return r.column_text(0) + std::to_string(r.column_int64(1)) + r.column_text(2);
                });
            if (!rows) die(rows.error());
            for (const auto& row : *rows) bytes += row;
        }
        benchmark::DoNotOptimize(crypto::sha256(bytes));
    }
    state.counters["vault_entries"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(BM_lanes_snapshot)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lanes_snapshot_unframed)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_selects_floor)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
