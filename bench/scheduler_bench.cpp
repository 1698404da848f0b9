// The scheduler snapshot the Scheduler area polls every 5 seconds, with 500
// sealed schedules, against its floor in the same run: the same SELECTs
// (the listing, one row read per schedule, the facts and the runs) plus 500
// AES-256-GCM opens of the same sealed payloads under a key held in memory.
// Reported: both times, their ratio, and the continuity-key reads from the
// OS keyring per snapshot (a private gnome-keyring, the real key store).
// Then the lag from due to claimed with 20 schedules due at once: the due
// passes and claims of the worker's ticks (3 claims a tick, 5 seconds
// apart) timed for real, and the last run's modelled wait in seconds, beside
// the floor of writing the same 20 run rows plainly in one transaction.
// Last, the worker's idle tick (nothing due, account 7 signed in, its memory
// database present), CPU time on the calling thread; and of that tick's
// work, the opening of the account's memory database for the thread
// projection, as every open did it (MemoryStore::open, the migration run on
// each) and as the tick does it now (open_migrated_once), beside the floor
// of opening the same file with the same settings and reading one row. The
// idle tick is timed as it runs now (its memory connection kept from tick to
// tick), with that connection closed before every tick as every tick opened
// it before, and beside the floor of the reads an idle tick must make on
// connections already open. Both again cold, as the program's ticks run 5
// seconds apart: each after the caches were swept, its thread's CPU time.
// Then the quiet tick in a user's state: HOME holding Claude Code's
// transcripts folder with 60 sessions in 6 projects the index has read to
// their end, and again with 600, warm and cold, beside the quiet tick of the
// home without transcripts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/account_authority.h"
#include "continuity_keyring.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "dispatcher/state_registry.h"
#include "memory/ledger/store.h"
#include "must.h"
#include "continuity_workspace.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "scheduler/runs.h"
#include "scheduler/state.h"
#include "scheduler/storage.h"
#include "scheduler/types.h"
#include "scheduler/worker.h"
#include "storage/kept_connections.h"
#include "storage/sqlite.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace {

using namespace talix;
using talix::bench::give_up;
using talix::bench::must;

constexpr int SCHEDULES = 500;
constexpr int DUE_AT_ONCE = 20;

struct Fixture {
    std::filesystem::path root;
    std::shared_ptr<scheduler::SchedulerState> state;
    dispatcher::StateRegistry states;
};

Fixture& fixture() {
    static Fixture* f = [] {
        bench::real_keyring();
        auto* out = new Fixture;
        out->root = bench::folder_removed_at_exit("talix-scheduler-bench") / "workspace";
        setenv("TALIX_OS_WORKSPACE_ROOT", out->root.c_str(), 1);
        must(workspace::initialize_workspace_at(out->root));
        auto db = must(workspace::open_database(out->root));
        must(test::sign_in_workspace_account(db, 7));
        out->state = std::make_shared<scheduler::SchedulerState>(out->root, "device.talix.desktop.bench", &out->states);
        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        must(db.exec("BEGIN IMMEDIATE"));
        for (int i = 0; i < SCHEDULES; ++i) {
            scheduler::storage::DesktopScheduleFields fields{std::nullopt,
                                                             "device.talix.desktop.bench",
                                                             "Schedule " + std::to_string(i),
                                                             i % 5 == 0 ? "research" : "ruvek.prompt",
                                                             "conversation.bench",
                                                             "A prompt of a sentence or two, as people write them.",
                                                             "FREQ=MINUTELY;INTERVAL=" + std::to_string(1 + i % 60),
                                                             "Etc/UTC",
                                                             i % 7 != 0};
            must(scheduler::storage::upsert_desktop_schedule(db, keys, 7, fields));
        }
        must(db.exec("COMMIT"));
        return out;
    }();
    return *f;
}

// The floor: the snapshot's statements and one AES-256-GCM open per sealed
// payload under a key already in memory.
std::size_t floor_pass(storage::Connection& db, const SecretBuffer& key) {
    const auto ids = must(db.query_all_cached(
        "SELECT schedule_id FROM scheduler_schedules WHERE owner_account_id=?1 AND state!='tombstoned' "
        "ORDER BY enabled DESC, next_run_at, updated_at DESC",
        [](const storage::Statement& r) { return r.column_text(0); }, std::int64_t{7}));
    std::size_t opened = 0;
    for (const auto& id : ids) {
        const auto sealed = must(db.query_one_cached(
            "SELECT schedule_id, owner_account_id, capability, conversation_id, payload_ciphertext, rrule, time_zone, "
            "enabled, state, source, origin_device_id, next_run_at, last_run_at, revision, blocked_reason, "
            "created_at, updated_at FROM scheduler_schedules WHERE schedule_id=?1 AND owner_account_id=?2",
            [](const storage::Statement& r) { return r.column_text(4); }, id, std::int64_t{7}));
        if (!sealed) give_up("a schedule vanished");
        const auto decoded = must(talix::crypto::base64url_decode(std::string_view(*sealed).substr(15)));
        const auto envelope = nlohmann::json::parse(decoded.begin(), decoded.end());
        const auto nonce = must(talix::crypto::base64url_decode(envelope["nonce"].get<std::string>()));
        const auto ciphertext = must(talix::crypto::base64url_decode(envelope["ciphertext"].get<std::string>()));
        // The associated data is a different text per row in the real open;
        // its length is what costs, and it is of the same length here.
        const std::string aad = "corvantis.talix.field-at-rest.v3";
        auto plain = talix::crypto::aes256_gcm_open(key.reveal(), nonce, ciphertext, talix::crypto::as_bytes(aad));
        benchmark::DoNotOptimize(plain);
        ++opened;
    }
    benchmark::DoNotOptimize(scheduler::storage::scheduler_facts(db, 7, scheduler::types::now_text()));
    benchmark::DoNotOptimize(must(scheduler::storage::list_runs(db, 7)));
    return opened;
}

void BM_SnapshotAgainstFloor(benchmark::State& state) {
    auto& f = fixture();
    auto db = must(workspace::open_database(f.root));
    const auto account = must(db.query_one(
        "SELECT keyring_account FROM ondova_continuity_crypto_keys WHERE status = 'active'",
        [](const storage::Statement& r) { return r.column_text(0); }));
    if (!account) give_up("no continuity data key");
    const auto key = must(bench::real_keyring().load(*account));
    if (!key) give_up("the data key is not in the keyring");
    double snapshot_seconds = 0, floor_seconds = 0;
    std::uint64_t reads = 0;
    for (auto _ : state) {
        const std::uint64_t before = ondova::crypto::OsContinuityKeyStore::read_count();
        const auto t0 = std::chrono::steady_clock::now();
        const auto snapshot = must(scheduler::worker::snapshot(*f.state));
        const auto t1 = std::chrono::steady_clock::now();
        reads += ondova::crypto::OsContinuityKeyStore::read_count() - before;
        if (snapshot.schedules.size() != SCHEDULES) give_up("the snapshot lost schedules");
        const std::size_t opened = floor_pass(db, *key);
        const auto t2 = std::chrono::steady_clock::now();
        if (opened != SCHEDULES) give_up("the floor lost schedules");
        snapshot_seconds += std::chrono::duration<double>(t1 - t0).count();
        floor_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["snapshot_ms"] = snapshot_seconds / n * 1e3;
    state.counters["floor_ms"] = floor_seconds / n * 1e3;
    state.counters["ratio"] = snapshot_seconds / floor_seconds;
    state.counters["keyring_reads_per_snapshot"] = static_cast<double>(reads) / n;
}

void BM_DueToClaimedLag(benchmark::State& state) {
    auto& f = fixture();
    auto db = must(workspace::open_database(f.root));
    double pass_seconds = 0, floor_seconds = 0;
    int ticks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Every schedule paused, then 20 of them due now.
        must(db.exec("DELETE FROM scheduler_runs; UPDATE scheduler_schedules SET next_run_at = NULL, enabled = 0, "
                     "state = 'paused' WHERE capability = 'ruvek.prompt'"));
        must(db.execute("UPDATE scheduler_schedules SET enabled = 1, state = 'active', next_run_at = ?1 WHERE "
                        "schedule_id IN (SELECT schedule_id FROM scheduler_schedules WHERE capability = "
                        "'ruvek.prompt' ORDER BY schedule_id LIMIT ?2)",
                        scheduler::types::now_text(), std::int64_t{DUE_AT_ONCE}));
        state.ResumeTiming();
        ondova::crypto::OperationKeyCache keys(bench::real_keyring());
        int claimed = 0;
        ticks = 0;
        const auto t0 = std::chrono::steady_clock::now();
        while (claimed < DUE_AT_ONCE) {
            ++ticks;
            must(scheduler::storage::queue_due_runs(db, keys, 7, scheduler::types::now()));
            const auto runs = must(scheduler::storage::claim_queued_runs(db, 7, scheduler::worker::CLAIMS_PER_TICK));
            for (const auto& run : runs)
                must(scheduler::storage::complete_run(db, run.run_id, 7, "not_applicable", std::nullopt));
            claimed += static_cast<int>(runs.size());
            if (ticks > 100) give_up("the runs were never claimed");
        }
        const auto t1 = std::chrono::steady_clock::now();
        // The floor: the same 20 run rows written plainly in one transaction.
        must(db.exec("BEGIN IMMEDIATE"));
        for (int i = 0; i < DUE_AT_ONCE; ++i)
            must(db.execute("INSERT INTO scheduler_runs (run_id, schedule_id, owner_account_id, trigger, "
                            "scheduled_for, attempt, status, request_id, created_at, updated_at) SELECT ?1, "
                            "schedule_id, 7, 'manual', ?2, ?3, 'running', ?1, ?2, ?2 FROM scheduler_schedules "
                            "LIMIT 1",
                            "floor." + std::to_string(i), scheduler::types::now_text(), std::int64_t{i + 1}));
        must(db.exec("COMMIT"));
        const auto t2 = std::chrono::steady_clock::now();
        pass_seconds += std::chrono::duration<double>(t1 - t0).count();
        floor_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ticks_to_claim_all"] = ticks;
    // The last run is claimed at the start of the last tick, the ticks 5
    // seconds apart (plus the runs executed before it, not counted here).
    state.counters["last_claimed_after_s"] =
        (ticks - 1) * static_cast<double>(scheduler::worker::TICK_PAUSE.count()) + pass_seconds / n;
    state.counters["passes_ms"] = pass_seconds / n * 1e3;
    state.counters["floor_ms"] = floor_seconds / n * 1e3;
}

// A second workspace with nothing scheduled, next to the first one.
struct IdleFixture {
    std::filesystem::path root;
    std::filesystem::path memory_db;
    std::shared_ptr<scheduler::SchedulerState> state;
    dispatcher::StateRegistry states;
};

IdleFixture& idle_fixture() {
    static IdleFixture* f = [] {
        auto* out = new IdleFixture;
        out->root = fixture().root.parent_path() / "idle-workspace";
        // A home without transcripts: the session index has nothing to read.
        const std::filesystem::path home = out->root.parent_path() / "idle-home";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        must(workspace::initialize_workspace_at(out->root));
        auto db = must(workspace::open_database(out->root));
        must(test::sign_in_workspace_account(db, 7));
        out->memory_db = out->root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
        std::filesystem::create_directories(out->memory_db.parent_path());
        (void)must(memory::ledger::MemoryStore::open(out->memory_db.string()));
        out->state = std::make_shared<scheduler::SchedulerState>(out->root, "device.talix.desktop.bench", &out->states);
        return out;
    }();
    return *f;
}

void BM_IdleTick(benchmark::State& state) {
    auto& f = idle_fixture();
    for (auto _ : state) scheduler::worker::run_tick(f.states, *f.state);
    const auto runtime = f.state->runtime();
    if (!runtime || runtime->status != "ready") state.SkipWithError("the idle tick did not end ready");
}

// The idle tick as it was before its memory connection was kept: every
// tick opens the account's memory database afresh (the kept connection is
// closed before each one), so SQLite reads and parses its schema again.
void BM_IdleTick_FreshMemoryConnection(benchmark::State& state) {
    auto& f = idle_fixture();
    for (auto _ : state) {
        state.PauseTiming();
        (void)storage::close_kept(f.memory_db.string());
        state.ResumeTiming();
        scheduler::worker::run_tick(f.states, *f.state);
    }
    const auto runtime = f.state->runtime();
    if (!runtime || runtime->status != "ready") state.SkipWithError("the idle tick did not end ready");
}

// What an idle tick must read at the least, on connections already open:
// the account authority, the scheduler's facts of the account, and whether
// a session waits to be projected.
void read_idle_floor(storage::Connection& workspace_db, storage::Connection& memory_db) {
    const auto authority = must(accounts::authority::current(workspace_db));
    if (!authority) give_up("the idle workspace has no account");
    benchmark::DoNotOptimize(
        scheduler::storage::scheduler_facts(workspace_db, authority->account_id, scheduler::types::now_text()));
    benchmark::DoNotOptimize(must(memory_db.query_one(
        "SELECT COUNT(*) FROM runtime_sessions WHERE projection_version=0",
        [](const storage::Statement& r) { return r.column_int64(0); })));
}

// The floor of an idle tick: those reads alone, the workspace database's and
// the account's memory database's connections held open throughout.
void BM_IdleTick_Floor(benchmark::State& state) {
    auto& f = idle_fixture();
    auto workspace_db = must(workspace::open_database(f.root));
    auto memory_db = must(storage::Connection::open(f.memory_db.string()));
    must(memory_db.apply_recipe({.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true}));
    for (auto _ : state) {
        read_idle_floor(workspace_db, memory_db);
    }
}

// The program's ticks come 5 seconds apart, after the rest of the program
// and the machine have pushed the tick's code and data out of the caches:
// the two above again, each run after 48 MiB were written (more than the
// last-level cache) and a short sleep, its CPU time on the calling thread.
std::vector<char>& cache_sweeper() {
    static auto* sweep = new std::vector<char>(48u << 20);
    return *sweep;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Body>
void run_cold(benchmark::State& state, Body&& body) {
    auto& sweep = cache_sweeper();
    char salt = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < sweep.size(); i += 64) sweep[i] = ++salt;
        benchmark::ClobberMemory();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double start = thread_cpu_seconds();
        body();
        state.SetIterationTime(thread_cpu_seconds() - start);
    }
}

void BM_IdleTick_Cold(benchmark::State& state) {
    auto& f = idle_fixture();
    run_cold(state, [&] { scheduler::worker::run_tick(f.states, *f.state); });
    const auto runtime = f.state->runtime();
    if (!runtime || runtime->status != "ready") state.SkipWithError("the idle tick did not end ready");
}

void BM_IdleTick_ColdFloor(benchmark::State& state) {
    auto& f = idle_fixture();
    auto workspace_db = must(workspace::open_database(f.root));
    auto memory_db = must(storage::Connection::open(f.memory_db.string()));
    must(memory_db.apply_recipe({.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true}));
    run_cold(state, [&] {
        read_idle_floor(workspace_db, memory_db);
    });
}

// A user's state: the same quiet workspace, but HOME holds Claude Code's
// transcripts folder with sessions the account's index has read to their
// end (the attached source every tick's slice walks), as on the machine of
// anyone who runs a coding-agent tool. Its quiet tick warm and cold, beside
// the quiet tick of the home without transcripts above.
// The benchmarks' argument is the number of sessions.
constexpr int USER_PROJECTS = 6;

struct UserFixture {
    std::filesystem::path root;
    std::filesystem::path home;
    std::shared_ptr<scheduler::SchedulerState> state;
    dispatcher::StateRegistry states;
};

std::string user_transcript(int session, const std::filesystem::path& cwd) {
    std::string out;
    const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", session, session);
    for (int line = 0; line < 8; ++line) {
        nlohmann::json entry = {{"type", line % 2 == 0 ? "user" : "assistant"},
                                {"cwd", cwd.string()},
                                {"sessionId", id},
                                {"uuid", fmt::format("{:08x}-0000-4000-8000-{:012x}", session, line + 1)},
                                {"timestamp", fmt::format("2026-02-01T10:{:02}:{:02}.000Z", session % 60, line)},
                                {"message",
                                 {{"role", line % 2 == 0 ? "user" : "assistant"},
                                  {"content", fmt::format("Step {} of session {}: make the rows skip empty ones.",
                                                          line, session)}}}};
        out += entry.dump() + "\n";
    }
    return out;
}

UserFixture& user_fixture(int sessions) {
    static std::map<int, UserFixture*> made;
    UserFixture*& f = made[sessions];
    if (f == nullptr) f = [sessions] {
        auto* out = new UserFixture;
        out->root = fixture().root.parent_path() / fmt::format("user-workspace-{}", sessions);
        out->home = out->root.parent_path() / fmt::format("user-home-{}", sessions);
        for (int session = 0; session < sessions; ++session) {
            const std::filesystem::path cwd = out->home / "work" / ("project" + std::to_string(session % USER_PROJECTS));
            std::string folder = cwd.string();
            for (char& c : folder)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
            const std::filesystem::path dir = out->home / ".claude" / "projects" / folder;
            std::filesystem::create_directories(cwd);
            std::filesystem::create_directories(dir);
            std::ofstream file(dir / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", session, session),
                               std::ios::binary | std::ios::trunc);
            file << user_transcript(session, cwd);
            if (!file.flush()) give_up("could not write a transcript");
        }
        must(workspace::initialize_workspace_at(out->root));
        auto db = must(workspace::open_database(out->root));
        must(test::sign_in_workspace_account(db, 7));
        const auto memory_db = out->root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
        std::filesystem::create_directories(memory_db.parent_path());
        (void)must(memory::ledger::MemoryStore::open(memory_db.string()));
        out->state = std::make_shared<scheduler::SchedulerState>(out->root, "device.talix.desktop.bench", &out->states);
        return out;
    }();
    return *f;
}

// HOME set to the user's home for one benchmark, the index read to its end
// first (the ticks a program's first minutes give it), then 40 ticks more.
struct UserHome {
    std::string previous;
    UserHome(UserFixture& f, int sessions) {
        if (const char* home = std::getenv("HOME")) previous = home;
        ::setenv("HOME", f.home.c_str(), 1);
        auto memory = must(memory::ledger::MemoryStore::open_migrated_once(
            (f.root / "system" / "memory" / "accounts" / "account.7" / "talix.db").string()));
        auto indexed = [&] {
            const auto count = must(memory.connection().query_one(
                "SELECT COUNT(*) FROM runtime_sessions WHERE source_state='present' AND turn_count>0",
                [](const storage::Statement& r) { return r.column_int64(0); }));
            return count ? *count : 0;
        };
        for (int i = 0; i < 2000 && indexed() != sessions; ++i) scheduler::worker::run_tick(f.states, *f.state);
        for (int i = 0; i < 40; ++i) scheduler::worker::run_tick(f.states, *f.state);
        if (indexed() != sessions) give_up("the user's sessions were not indexed");
    }
    ~UserHome() { ::setenv("HOME", previous.c_str(), 1); }
};

void BM_QuietTick_UserHome(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    auto& f = user_fixture(sessions);
    UserHome home(f, sessions);
    for (auto _ : state) scheduler::worker::run_tick(f.states, *f.state);
    const auto runtime = f.state->runtime();
    if (!runtime || runtime->status != "ready") state.SkipWithError("the quiet tick did not end ready");
}

void BM_QuietTick_UserHome_Cold(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    auto& f = user_fixture(sessions);
    UserHome home(f, sessions);
    run_cold(state, [&] { scheduler::worker::run_tick(f.states, *f.state); });
    const auto runtime = f.state->runtime();
    if (!runtime || runtime->status != "ready") state.SkipWithError("the quiet tick did not end ready");
}

void BM_MemoryOpen_EveryOpenMigrates(benchmark::State& state) {
    auto& f = idle_fixture();
    for (auto _ : state) benchmark::DoNotOptimize(must(memory::ledger::MemoryStore::open(f.memory_db.string())));
}

void BM_MemoryOpen_MigratedOnce(benchmark::State& state) {
    auto& f = idle_fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(must(memory::ledger::MemoryStore::open_migrated_once(f.memory_db.string())));
}

// The floor: the same file opened with the same settings, one row read.
void BM_MemoryOpen_Floor(benchmark::State& state) {
    auto& f = idle_fixture();
    for (auto _ : state) {
        auto db = must(storage::Connection::open(f.memory_db.string()));
        must(db.apply_recipe({.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = true}));
        must(db.exec("PRAGMA secure_delete = ON"));
        benchmark::DoNotOptimize(must(db.query_one("SELECT COUNT(*) FROM memory_schema_migrations",
                                                   [](const storage::Statement& r) { return r.column_int64(0); })));
    }
}

}  // namespace

BENCHMARK(BM_IdleTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTick_FreshMemoryConnection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTick_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTick_Cold)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_IdleTick_ColdFloor)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_QuietTick_UserHome)->Arg(60)->Arg(600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuietTick_UserHome_Cold)->Arg(60)->Arg(600)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_MemoryOpen_EveryOpenMigrates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryOpen_MigratedOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryOpen_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotAgainstFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DueToClaimedLag)->Unit(benchmark::kMillisecond)->Iterations(5);
