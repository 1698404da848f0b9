// Start fresh on a signed-in workspace whose database holds about 64 MB
// (WAL, local disk, real keyring for the sign-in), in one run:
// - the whole run (initialised workspace, lock, online copy 128 pages a step
//   with 10 ms pauses, integrity check, SHA-256, manifest, the transaction,
//   receipt, snapshots) beside its floor, sqlite3_backup_step(-1) +
//   "PRAGMA integrity_check" + SHA-256 of the same database;
// - the transition lock's longest hold while it runs, seen by a probe
//   thread that keeps taking the lock (counter max_lock_wait_ms), which a
//   sign-in or sign-out would wait behind.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "app_reset/online_backup.h"
#include "app_reset/start_fresh.h"
#include "signed_in_workspace.h"

namespace {

namespace fs = std::filesystem;
using talix::bench::must;

constexpr int FILLER_ROWS = 64 * 1024;  // 1 KiB rows: about 64 MB

talix::bench::SignedInWorkspace& world() {
    static auto made = [] {
        auto w = talix::bench::signed_in_workspace("talix-start-fresh-bench", 7);
        auto db = w->open();
        must(db.exec("CREATE TABLE bench_filler (id INTEGER PRIMARY KEY, body BLOB); BEGIN"), "filler table");
        for (int i = 0; i < FILLER_ROWS; ++i)
            must(db.execute("INSERT INTO bench_filler (body) VALUES (randomblob(1024))"), "filler row");
        must(db.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"), "filler commit");
        return w;
    }();
    return *made;
}

void drop_backups() {
    std::error_code ec;
    fs::remove_all(world().root / "backups", ec);
}

void BM_StartFresh(benchmark::State& state) {
    auto db = world().open();
    for (auto _ : state) {
        auto receipt = talix::app_reset::start_fresh_in(db, world().root, {"RESET", false, false});
        if (!receipt) state.SkipWithError(receipt.error().c_str());
        state.PauseTiming();
        drop_backups();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartFresh)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StartFreshFloor_BackupCheckHash(benchmark::State& state) {
    auto db = world().open();
    const fs::path copy = world().dir.path() / "floor.sqlite3";
    for (auto _ : state) {
        sqlite3* dst = nullptr;
        sqlite3_open(copy.c_str(), &dst);
        sqlite3_backup* backup = sqlite3_backup_init(dst, "main", db.handle(), "main");
        sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        sqlite3_close(dst);
        auto integrity = talix::app_reset::verify_sqlite_snapshot(copy);
        auto digest = talix::app_reset::sha256_file(copy);
        if (!integrity || !digest) state.SkipWithError("floor failed");
        state.PauseTiming();
        fs::remove(copy);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartFreshFloor_BackupCheckHash)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StartFreshTransitionLockHold(benchmark::State& state) {
    auto db = world().open();
    double longest = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread probe([&] {
            while (!done.load()) {
                const auto asked = std::chrono::steady_clock::now();
                auto guard = talix::accounts::authority::transition();
                if (!guard) return;
                const double waited =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
                guard->unlock();
                if (waited > longest) longest = waited;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        auto receipt = talix::app_reset::start_fresh_in(db, world().root, {"RESET", false, false});
        done = true;
        probe.join();
        if (!receipt) state.SkipWithError(receipt.error().c_str());
        state.PauseTiming();
        drop_backups();
        state.ResumeTiming();
    }
    state.counters["max_lock_wait_ms"] = longest;
}
BENCHMARK(BM_StartFreshTransitionLockHold)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
