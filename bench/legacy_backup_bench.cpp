// The pre-migration backup gate on a 200 MB workspace database (WAL, on the
// local disk), each beside its floor in one run:
// - the first call of a process (online copy 128 pages a step, integrity
//   check, SHA-256 in 64 KiB reads, receipt, proof from disk) against
//   sqlite3_backup_step(-1) + "PRAGMA integrity_check" + `sha256sum` of the
//   copy;
// - a cached call against the four stat calls it cannot do without.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/sqlite.h"
#include "user_profiles/legacy_backup.h"

namespace {

namespace fs = std::filesystem;
namespace backup = talix::legacy_backup;

constexpr int ROWS = 200 * 1024;  // 1 KiB rows: about 200 MB

const fs::path& workspace() {
    static const fs::path root = [] {
        const fs::path dir = fs::temp_directory_path() / ("talix-legacy-backup-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "system");
        auto db = talix::storage::Connection::open((dir / "system" / "talix.db").string());
        if (!db || !db->exec("PRAGMA journal_mode = WAL; CREATE TABLE rows (id INTEGER PRIMARY KEY, body BLOB); "
                             "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(ROWS) +
                             ") INSERT INTO rows (body) SELECT randomblob(1000) FROM n; COMMIT; "
                             "PRAGMA wal_checkpoint(TRUNCATE);"))
            std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(workspace(), ec);
        });
        return dir;
    }();
    return root;
}

void BM_FirstCall(benchmark::State& state) {
    const fs::path& root = workspace();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root / "system" / "legacy-backups");
        backup::VerificationCache cache;
        state.ResumeTiming();
        auto receipt = backup::ensure_pre_migration_backup(root, cache);
        if (!receipt || !*receipt) state.SkipWithError("the backup was not proven");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(root / "system" / "talix.db")));
}
BENCHMARK(BM_FirstCall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FirstCallFloor(benchmark::State& state) {
    const fs::path& root = workspace();
    const fs::path copy = root / "floor.sqlite3";
    const std::string hash_command = "sha256sum '" + copy.string() + "' > /dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(copy);
        state.ResumeTiming();
        sqlite3* src = nullptr;
        sqlite3* dst = nullptr;
        sqlite3_open_v2((root / "system" / "talix.db").c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_open_v2(copy.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
        const int rc = b ? sqlite3_backup_step(b, -1) : SQLITE_ERROR;
        sqlite3_backup_finish(b);
        sqlite3_close_v2(src);
        sqlite3_stmt* check = nullptr;
        sqlite3_prepare_v2(dst, "PRAGMA integrity_check", -1, &check, nullptr);
        const bool ok = rc == SQLITE_DONE && sqlite3_step(check) == SQLITE_ROW &&
                        std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
        sqlite3_finalize(check);
        sqlite3_close_v2(dst);
        if (!ok || std::system(hash_command.c_str()) != 0) state.SkipWithError("the floor failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(root / "system" / "talix.db")));
}
BENCHMARK(BM_FirstCallFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CachedCall(benchmark::State& state) {
    const fs::path& root = workspace();
    backup::VerificationCache cache;
    if (!backup::ensure_pre_migration_backup(root, cache)) state.SkipWithError("the backup was not proven");
    for (auto _ : state) {
        auto receipt = backup::ensure_pre_migration_backup(root, cache);
        benchmark::DoNotOptimize(receipt);
    }
}
BENCHMARK(BM_CachedCall)->Unit(benchmark::kMicrosecond);

void BM_CachedCallFloor(benchmark::State& state) {
    const fs::path& root = workspace();
    const fs::path folder = backup::backup_folder(root);
    const std::string paths[4] = {(root / "system" / "talix.db").string(), folder.string(),
                                  (folder / "talix.db.sqlite3").string(), (folder / "receipt.json").string()};
    for (auto _ : state) {
        struct stat info {};
        for (const std::string& path : paths) benchmark::DoNotOptimize(::stat(path.c_str(), &info));
    }
}
BENCHMARK(BM_CachedCallFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
