// The transfer preview of a generated install (3 profiles of 200 account-bound
// tables of 100 rows, one 100,000-row table and one table of 60 MiB of blobs)
// beside its floor: the same databases opened read-only, one SELECT COUNT(*)
// per binding column and a plain SELECT * of every table, every value read.
// The report gives both times, their ratio and the preview's peak RSS (VmHWM
// after resetting it). No vault table names a keyring entry, so the keyring
// is not asked.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "account_transfer/preview/inspect.h"
#include "account_transfer/preview/paths.h"
#include "account_transfer/preview/roots.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace preview = talix::account_transfer::preview;
using Clock = std::chrono::steady_clock;

constexpr int PROFILES = 3;
constexpr int TABLES = 200;
constexpr int ROWS = 100;
constexpr int BIG_ROWS = 100'000;
constexpr int BLOB_ROWS = 60;  // of 1 MiB each

template <class T>
T must(talix::Result<T> r) {
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}
void must(talix::Result<void> r) {
    if (!r) throw std::runtime_error(r.error());
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

fs::path make_profile(const fs::path& root, int index) {
    const fs::path db_path = root / ("p" + std::to_string(index)) / "system" / "talix.db";
    fs::create_directories(db_path.parent_path());
    auto db = must(talix::storage::Connection::open(db_path.string()));
    must(db.exec("PRAGMA journal_mode = WAL; BEGIN"));
    for (int t = 0; t < TABLES; ++t) {
        const std::string name = "t" + std::to_string(t);
        must(db.exec("CREATE TABLE " + name + " (owner_account_ref TEXT, revision INTEGER, body TEXT)"));
        must(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(ROWS) +
                     ") INSERT INTO " + name +
                     " SELECT CASE i % 3 WHEN 0 THEN 'account.101' WHEN 1 THEN 'account.202' ELSE NULL END, i, "
                     "printf('row %d of " + name + "', i) FROM n"));
    }
    if (index == 0) {
        must(db.exec("CREATE TABLE big (owner_account_ref TEXT, revision INTEGER, body TEXT); "
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(BIG_ROWS) + ") INSERT INTO big SELECT 'account.101', i, hex(randomblob(16)) FROM n"));
        must(db.exec("CREATE TABLE blobs (owner_account_ref TEXT, body BLOB); "
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(BLOB_ROWS) + ") INSERT INTO blobs SELECT 'account.101', randomblob(1048576) FROM n"));
    }
    must(db.exec("COMMIT"));
    return db_path;
}

// Read-only connections, one COUNT(*) per binding column, SELECT * with every
// value read.
void floor_read(const std::vector<fs::path>& databases) {
    for (const auto& path : databases) {
        auto db = must(preview::open_read_only(path));
        for (const auto& table : must(preview::table_names(db))) {
            for (const auto& column : must(preview::columns(db, table)))
                if (preview::is_binding_column(column))
                    benchmark::DoNotOptimize(must(db.query_one(
                        "SELECT COUNT(*) FROM " + preview::quoted(table) + " WHERE " + preview::quoted(column) + " = ?1",
                        [](const talix::storage::Statement& s) { return s.column_int64(0); }, "account.101")));
            auto all = must(db.prepare("SELECT * FROM " + preview::quoted(table)));
            sqlite3_stmt* h = all.handle();
            std::size_t bytes = 0;
            while (sqlite3_step(h) == SQLITE_ROW)
                for (int i = 0; i < sqlite3_column_count(h); ++i) {
                    benchmark::DoNotOptimize(sqlite3_column_blob(h, i));
                    bytes += static_cast<std::size_t>(sqlite3_column_bytes(h, i));
                }
            benchmark::DoNotOptimize(bytes);
        }
    }
}

void BM_PreviewBesideItsFloor(benchmark::State& state) {
    auto dir = must(talix::test::TempDir::create("talix-preview-bench"));
    const fs::path root = fs::canonical(dir.path());
    std::vector<fs::path> databases;
    std::vector<preview::ProfileRoot> roots;
    for (int p = 0; p < PROFILES; ++p) {
        databases.push_back(make_profile(root, p));
        roots.push_back({root / ("p" + std::to_string(p)), p == 0 ? std::optional<std::string>("account.202") : std::nullopt});
    }
    double preview_s = 0;
    double floor_s = 0;
    double peak = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        floor_read(databases);
        floor_s = seconds_since(start);
        reset_peak_rss();
        start = Clock::now();
        auto result = preview::preview_roots(root, roots, "account.101", "account.202");
        preview_s = seconds_since(start);
        peak = peak_rss_mb();
        if (!result) state.SkipWithError(result.error().c_str());
        else benchmark::DoNotOptimize(result->preview_hash);
    }
    state.counters["preview_s"] = preview_s;
    state.counters["floor_s"] = floor_s;
    state.counters["ratio"] = floor_s > 0 ? preview_s / floor_s : 0;
    state.counters["peak_rss_mb"] = peak;
}
BENCHMARK(BM_PreviewBesideItsFloor)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
