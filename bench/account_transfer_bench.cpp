// The account transfer engine on real files with the real keyring (private
// gnome-keyring): an apply of 100,000 plan rows and 20,000 memory records
// (1,000 sealed) beside its floor, reading the same rows in pages of 500 and
// inserting them with one transaction per page into the same kind of file
// (same journal mode and synchronous setting), no transform or journal; the
// report gives both times, their ratio, the process CPU time of each beside
// it, journal appends per second and the apply's peak RSS (VmHWM after
// resetting it), and, where the kernel lets this process count them, the
// user-space instructions of each and their ratio: the figure that moves
// least with the load of a shared machine. The floor is mostly waits for
// fsync, which swing with what else the disk is doing: it runs three times
// after the apply and the report takes the median run (the slowest and
// fastest as floor_max_s and floor_min_s). And a safety snapshot of a 500 MB
// database beside sqlite3_backup_step(-1) followed by sha256sum.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "account_transfer/journal.h"
#include "account_transfer/run.h"
#include "account_transfer/snapshot.h"
#include "dispatcher/record_codec.h"
#include "keyring_bench.h"
#include "memory/cipher/key_store.h"
#include "memory/ledger/store.h"
#include "memory/wiki/store.h"
#include "plan_rows.h"
#include "plans/store.h"
#include "storage/sqlite.h"
#include "support/child_process.h"
#include "support/numbered_memory_record.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using namespace talix::account_transfer;
using bench::must;
using Clock = std::chrono::steady_clock;

constexpr std::string_view SOURCE = "account.101";
constexpr std::string_view DESTINATION = "account.202";
constexpr int PLAN_ROWS = 100000;
constexpr int MEMORY_RECORDS = 20000;
constexpr int SENSITIVE_RECORDS = 1000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User-space instructions retired by this thread, or none when the kernel
// refuses the counter.
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        m_fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~InstructionCounter() {
        if (m_fd >= 0) ::close(m_fd);
    }
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;
    std::optional<double> read() const {
        std::uint64_t value = 0;
        if (m_fd < 0 || ::read(m_fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
        return static_cast<double>(value);
    }

private:
    int m_fd = -1;
};

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

memory::types::MemoryRecord memory_record(int i) {
    auto r = must(test::numbered_memory_record(i, "account.42", "agent.writer"), "record");
    if (i < SENSITIVE_RECORDS) r.field_classification = memory::types::MemoryFieldClassification::sensitive;
    return r;
}

struct Workspace {
    test::TempDir dir = must(test::TempDir::create("talix-transfer-bench"), "temp dir");
    std::filesystem::path root = dir.path() / "workspace";
    std::filesystem::path database() const { return root / "system" / "talix.db"; }
    std::filesystem::path ledger(std::string_view account) const { return migrate::ledger_database(root, account); }

    void build() {
        std::filesystem::create_directories(root / "system");
        auto db = must(storage::Connection::open(database().string()), "workspace");
        bench::seed_plan_rows(db, SOURCE, PLAN_ROWS);
        auto source_key = must(memory::cipher::load_or_create(SOURCE), "source key");
        must(memory::cipher::load_or_create(DESTINATION), "destination key");
        for (std::string_view account : {SOURCE, DESTINATION}) {
            std::filesystem::create_directories(ledger(account).parent_path());
            auto store = must(memory::ledger::MemoryStore::open(ledger(account).string()), "ledger");
            must(memory::wiki::ensure_schema(store.connection()), "wiki schema");
            if (account != SOURCE) continue;
            for (int i = 0; i < MEMORY_RECORDS; ++i) {
                auto r = memory_record(i);
                auto written = i < SENSITIVE_RECORDS ? store.write_sensitive(r, std::nullopt, *source_key)
                                                     : store.write(r, std::nullopt);
                must(written, "memory write");
            }
        }
    }
};

// Pages of 500 by rowid from `source_table` into `destination_table`, one
// transaction per page, all columns bound as read.
void floor_copy(storage::Connection& db, const std::string& source_table, const std::string& destination_table,
                int columns, const std::string& owner_column) {
    std::string placeholders;
    for (int i = 0; i < columns; ++i) placeholders += (i ? ", ?" : "?");
    std::int64_t cursor = 0;
    for (;;) {
        auto read = must(db.prepare("SELECT rowid, * FROM " + source_table + " WHERE rowid > ?1 ORDER BY rowid LIMIT 500"),
                         "floor read");
        must(read.bind(1, cursor), "bind");
        std::vector<std::vector<migrate::SqlValue>> page;
        while (must(read.step(), "step") == storage::Step::Row) {
            cursor = read.column_int64(0);
            std::vector<migrate::SqlValue> row;
            for (int c = 0; c < columns; ++c) row.push_back(migrate::column_value(read, c + 1));
            page.push_back(std::move(row));
        }
        if (page.empty()) return;
        must(db.exec("BEGIN IMMEDIATE"), "floor begin");
        for (auto& row : page) {
            auto insert = must(db.prepare("INSERT INTO " + destination_table + " VALUES (" + placeholders + ")"), "prep");
            if (!owner_column.empty()) row[0] = std::string(DESTINATION);
            for (int c = 0; c < columns; ++c) must(migrate::bind_value(insert, c + 1, row[c]), "bind");
            must(insert.run(), "floor insert");
        }
        must(db.exec("COMMIT"), "floor commit");
    }
}

void BM_TransferApplyBesideItsFloor(benchmark::State& state) {
    bench::start_private_keyring();
    Workspace ws;
    ws.build();
    const migrate::KeyringCiphers ciphers;
    migrate::Ctx ctx;
    ctx.workspace = ws.root;
    ctx.source = std::string(SOURCE);
    ctx.destination = std::string(DESTINATION);
    ctx.source_name = "Work";
    ctx.ciphers = &ciphers;
    ctx.transfer_id = "bench";
    const auto journal_path = ws.dir.path() / "bench.jsonl";
    struct Timing {
        double wall = 0, cpu = 0;
        std::optional<double> instructions;
    };
    const InstructionCounter counter;
    const auto instructions_since = [&](std::optional<double> start) -> std::optional<double> {
        const auto now = counter.read();
        if (!start || !now) return std::nullopt;
        return *now - *start;
    };
    // The floor: the same rows, read in pages and inserted, same files,
    // into tables made afresh for each run.
    const auto floor_run = [&]() -> Timing {
        auto db = must(storage::Connection::open(ws.database().string()), "floor workspace");
        must(db.exec("DROP TABLE IF EXISTS floor_plans; CREATE TABLE floor_plans AS SELECT * FROM plans WHERE 0"),
             "floor table");
        auto ledger = must(memory::ledger::MemoryStore::open(ws.ledger(SOURCE).string()), "floor ledger");
        auto& ledger_db = ledger.connection();
        must(ledger_db.exec("DROP TABLE IF EXISTS floor_memory_records;"
                            " CREATE TABLE floor_memory_records AS SELECT * FROM memory_records WHERE 0"),
             "floor records");
        const int memory_columns = static_cast<int>(must(migrate::table_columns(ledger_db, "memory_records"), "cols").size());
        const auto floor_start = Clock::now();
        const double cpu_start = cpu_seconds();
        const auto instructions_start = counter.read();
        floor_copy(db, "plans", "floor_plans", 4, "owner_account_ref");
        floor_copy(ledger_db, "memory_records", "floor_memory_records", memory_columns, "");
        return {seconds_since(floor_start), cpu_seconds() - cpu_start, instructions_since(instructions_start)};
    };
    double peak = 0, appends = 0;
    Timing applied;
    std::vector<Timing> floors;
    for (auto _ : state) {
        reset_peak_rss();
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        const auto instructions_start = counter.read();
        auto fingerprint = must(migrate::source_fingerprint(ctx), "fingerprint");
        auto journal = must(migrate::Journal::open(journal_path, "bench", ctx, fingerprint), "journal");
        auto report = must(migrate::apply(ctx, journal), "apply");
        applied = {seconds_since(start), cpu_seconds() - cpu_start, instructions_since(instructions_start)};
        peak = peak_rss_mb();
        benchmark::DoNotOptimize(report);
        appends = static_cast<double>(must(migrate::read_journal(journal_path), "journal read").records.size());
        for (int run = 0; run < 3; ++run) floors.push_back(floor_run());
    }
    std::sort(floors.begin(), floors.end(), [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
    const Timing floor = floors[floors.size() / 2];
    state.counters["apply_s"] = applied.wall;
    state.counters["apply_cpu_s"] = applied.cpu;
    state.counters["floor_s"] = floor.wall;
    state.counters["floor_cpu_s"] = floor.cpu;
    state.counters["floor_min_s"] = floors.front().wall;
    state.counters["floor_max_s"] = floors.back().wall;
    state.counters["ratio"] = floor.wall > 0 ? applied.wall / floor.wall : 0;
    state.counters["cpu_ratio"] = floor.cpu > 0 ? applied.cpu / floor.cpu : 0;
    if (applied.instructions && floor.instructions && *floor.instructions > 0) {
        state.counters["apply_instructions_g"] = *applied.instructions / 1e9;
        state.counters["floor_instructions_g"] = *floor.instructions / 1e9;
        state.counters["instruction_ratio"] = *applied.instructions / *floor.instructions;
    }
    state.counters["journal_appends_per_s"] = applied.wall > 0 ? appends / applied.wall : 0;
    state.counters["peak_rss_mb"] = peak;
}
BENCHMARK(BM_TransferApplyBesideItsFloor)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SnapshotOf500MBBesideBackupAndSha256sum(benchmark::State& state) {
    Workspace ws;
    std::filesystem::create_directories(ws.root / "system");
    must(test::run_checked({"sqlite3", ws.database().string(),
                            "PRAGMA journal_mode=WAL; CREATE TABLE big (b BLOB);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 500)"
                            " INSERT INTO big SELECT randomblob(1048576) FROM n;"},
                           std::chrono::minutes(5)),
         "500 MB database");
    double take_s = 0, floor_s = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto manifest = must(snapshot::take(ws.dir.path() / "snapshots", ws.root, {ws.database()},
                                            std::chrono::system_clock::now()),
                             "take");
        take_s = seconds_since(start);
        benchmark::DoNotOptimize(manifest);

        const auto copy = ws.dir.path() / "floor.sqlite";
        const auto floor_start = Clock::now();
        {
            auto source = must(storage::Connection::open(ws.database().string(), {storage::OpenMode::ReadOnly, false}), "src");
            auto target = must(storage::Connection::open(copy.string()), "dst");
            sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
            if (!backup || sqlite3_backup_step(backup, -1) != SQLITE_DONE) bench::die("floor backup");
            sqlite3_backup_finish(backup);
        }
        must(test::run_checked({"sha256sum", copy.string()}, std::chrono::minutes(5)), "sha256sum");
        floor_s = seconds_since(floor_start);
        std::filesystem::remove(copy);
    }
    state.counters["take_s"] = take_s;
    state.counters["floor_s"] = floor_s;
    state.counters["ratio"] = floor_s > 0 ? take_s / floor_s : 0;
}
BENCHMARK(BM_SnapshotOf500MBBesideBackupAndSha256sum)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
