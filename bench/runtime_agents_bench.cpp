// Phone-run agent turns in the store and the wake-up of event long-polls.
// BM_TurnLifecycle: 1,000 turns, each submitted, claimed, given 20 events and
// terminated through the runtime-agent store on a real workspace database
// file (write-ahead log, the connection's own settings), beside its floor
// BM_TurnLifecycleFloor: the same rows written by plain SQLite statements
// with the same commits (one transaction each for the insert, the claim and
// the termination, one autocommit insert per event). The ratio of the two
// is the store's cost over the bare writes.
// BM_WakeAfterNotify: 64 threads in wait_for_change, the time from one
// notify_events until the last has returned, beside BM_WakeBareCondition:
// 64 threads on a bare std::condition_variable woken by notify_all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/store.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;
namespace store = runtime_agents::store;

constexpr int TURNS = 1000;
constexpr int EVENTS = 20;
constexpr int WAITERS = 64;

template <class T>
T must(Result<T> value, const char* what) {
    if (!value) {
        std::fprintf(stderr, "%s: %s\n", what, value.error().c_str());
        std::abort();
    }
    return std::move(*value);
}
void must(Result<void> done, const char* what) {
    if (!done) {
        std::fprintf(stderr, "%s: %s\n", what, done.error().c_str());
        std::abort();
    }
}

struct AgentsWorkspace {
    test::TempDir dir;
    storage::Connection database;
    accounts::authority::ActiveAccountAuthority authority;
    std::string agent_id;
};

AgentsWorkspace& workspace() {
    static std::optional<AgentsWorkspace> made;
    if (made) return *made;
    auto dir = must(test::TempDir::create("runtime-agents-bench"), "temp dir");
    auto database = must(storage::Connection::open(dir.file("talix.db")), "open");
    (void)must(database.apply_recipe(), "settings");
    must(workspace::create_core_tables(database), "core tables");
    must(ondova::migrations::create_ledger(database), "ledger");
    must(ondova::migrations::apply_all(database, ondova::migrations::MIGRATIONS), "migrations");
    must(database.exec(
             "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
             "signed_in, updated_at) VALUES ('default', 'active', 7, 'cred', 'm', 1, '2026-01-01T00:00:00Z');"
             "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
             "transition_state, updated_at) VALUES ('default', 'account.7', 5, 'active', '2026-01-01T00:00:00Z')"),
         "account");
    auto authority = must(accounts::authority::active(database), "authority");
    auto agent = must(store::connect_agent(database, "account.7",
                                           store::ConnectInput{"Bench", std::nullopt, "codex", "client.bench",
                                                               "account.7", std::nullopt}),
                      "agent");
    made.emplace(AgentsWorkspace{std::move(dir), std::move(database), authority, agent.first.agent_id});
    return *made;
}

const json::Value& sample_event() {
    static const json::Value event = {{"type", "text"}, {"text", "Reading the build files and the failing test."}};
    return event;
}

void BM_TurnLifecycle(benchmark::State& state) {
    AgentsWorkspace& ws = workspace();
    std::int64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < TURNS; ++i) {
            const std::string turn_id = "turn." + std::to_string(round) + "." + std::to_string(i);
            const std::string message_id = "message." + turn_id;
            (void)must(Result<std::pair<store::TurnRecord, bool>>(
                           [&]() -> Result<std::pair<store::TurnRecord, bool>> {
                               auto submitted = store::submit_turn_for_authority(
                                   ws.database, ws.authority,
                                   {ws.agent_id, "conversation.1", turn_id, message_id, "Fix the build.", "device"});
                               if (!submitted) return fail(submitted.error().text());
                               return std::move(*submitted);
                           }()),
                       "submit");
            (void)must(store::claim_runnable_turns(ws.database, "account.7", 2), "claim");
            for (int e = 0; e < EVENTS; ++e)
                (void)must(store::append_event_if_running(ws.database, "account.7", turn_id, sample_event()), "event");
            store::TerminalUpdate update;
            update.state = "completed";
            update.final_text = "Done.";
            update.summary_state = "completed";
            (void)must(store::terminate_turn(ws.database, "account.7", turn_id, update), "terminate");
        }
    }
    state.SetItemsProcessed(state.iterations() * TURNS);
}
BENCHMARK(BM_TurnLifecycle)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TurnLifecycleFloor(benchmark::State& state) {
    AgentsWorkspace& ws = workspace();
    storage::Connection& db = ws.database;
    const std::string event_text = must(json::write_compact(sample_event()), "event text");
    std::int64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < TURNS; ++i) {
            const std::string turn_id = "floor." + std::to_string(round) + "." + std::to_string(i);
            const std::string now = now_rfc3339();
            must(db.exec("BEGIN IMMEDIATE"), "begin");
            must(db.execute_cached(
                     "INSERT INTO runtime_agent_turns (owner_account_ref, turn_id, agent_id, conversation_id, "
                     "message_id, fingerprint, requesting_device_id, prompt_text, state, created_at, updated_at) "
                     "VALUES ('account.7', ?1, ?2, 'conversation.1', ?3, ?4, 'device', 'Fix the build.', 'queued', "
                     "?5, ?5)",
                     turn_id, ws.agent_id, "message." + turn_id, sha256_hex(turn_id), now),
                 "insert");
            must(db.exec("COMMIT"), "commit");
            must(db.exec("BEGIN IMMEDIATE"), "begin");
            must(db.execute_cached("UPDATE runtime_agent_turns SET state = 'running', started_at = ?2, updated_at = ?2 "
                                   "WHERE owner_account_ref = 'account.7' AND turn_id = ?1",
                                   turn_id, now),
                 "claim");
            must(db.exec("COMMIT"), "commit");
            for (int e = 1; e <= EVENTS; ++e)
                must(db.execute_cached("INSERT INTO runtime_agent_turn_events VALUES ('account.7', ?1, ?2, ?3, ?4)",
                                       turn_id, e, event_text, now),
                     "event");
            must(db.exec("BEGIN IMMEDIATE"), "begin");
            must(db.execute_cached("UPDATE runtime_agent_turns SET state = 'completed', final_text = 'Done.', "
                                   "summary_state = 'completed', prompt_text = '', terminal_at = ?2, updated_at = ?2 "
                                   "WHERE owner_account_ref = 'account.7' AND turn_id = ?1",
                                   turn_id, now),
                 "end");
            must(db.execute_cached("INSERT INTO runtime_agent_turn_events VALUES ('account.7', ?1, ?2, "
                                   "'{\"status\":\"completed\",\"type\":\"status\"}', ?3)",
                                   turn_id, EVENTS + 1, now),
                 "status");
            must(db.exec("COMMIT"), "commit");
        }
    }
    state.SetItemsProcessed(state.iterations() * TURNS);
}
BENCHMARK(BM_TurnLifecycleFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

// Starts WAITERS threads blocked in `wait`, fires `wake` once all are
// waiting, and reports the time until the last returned.
template <class Wait, class Wake>
void time_wake(benchmark::State& state, Wait wait, Wake wake) {
    for (auto _ : state) {
        std::atomic<int> waiting{0};
        std::vector<std::chrono::steady_clock::time_point> woke(WAITERS);
        std::vector<std::thread> threads;
        for (int i = 0; i < WAITERS; ++i)
            threads.emplace_back([&, i] {
                wait(waiting);
                woke[i] = std::chrono::steady_clock::now();
            });
        while (waiting.load() < WAITERS) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the last one reach its wait
        const auto start = std::chrono::steady_clock::now();
        wake();
        for (std::thread& thread : threads) thread.join();
        auto last = start;
        for (const auto& at : woke) last = std::max(last, at);
        state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    }
}

void BM_WakeAfterNotify(benchmark::State& state) {
    time_wake(
        state,
        [](std::atomic<int>& waiting) {
            const std::uint64_t seen = runtime_agents::runner::generation();
            ++waiting;
            runtime_agents::runner::wait_for_change(seen, std::chrono::seconds(10));
        },
        [] { runtime_agents::runner::notify_events(); });
}
BENCHMARK(BM_WakeAfterNotify)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WakeBareCondition(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t counter = 0;
    time_wake(
        state,
        [&](std::atomic<int>& waiting) {
            std::unique_lock held(lock);
            const std::uint64_t seen = counter;
            ++waiting;
            changed.wait_for(held, std::chrono::seconds(10), [&] { return counter != seen; });
        },
        [&] {
            {
                std::lock_guard held(lock);
                ++counter;
            }
            changed.notify_all();
        });
}
BENCHMARK(BM_WakeBareCondition)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
