// The scheduling pass and the turn thread.
#include "runtime_agents/schedule.h"

#include <atomic>
#include <system_error>

#include "accounts/account_authority.h"
#include "base/thread.h"
#include "runtime_agents/environment.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/turn_runner.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents::runner {

namespace {

std::atomic<bool>& failing_turn_threads() {
    static std::atomic<bool> failing{false};
    return failing;
}

std::thread start_turn_thread(const std::shared_ptr<RuntimeAgentsEnv>& env, store::TurnRecord turn) {
    if (failing_turn_threads().load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread([env, turn = std::move(turn)] {
        set_current_thread_name(TURN_THREAD_NAME);
        execute(env, turn);
    });
}

}  // namespace

PoisonableMutex& scheduler_lock() {
    static PoisonableMutex lock;
    return lock;
}

void fail_turn_thread_starts_for_testing(bool fail) { failing_turn_threads().store(fail); }

void kick(const std::shared_ptr<RuntimeAgentsEnv>& env) {
    try {
        std::thread([env] {
            set_current_thread_name(SCHEDULE_THREAD_NAME);
            auto started = schedule(env);
            if (started)
                for (std::thread& thread : *started) thread.detach();
        }).detach();
    } catch (const std::system_error&) {
        // Dropped: the next trigger tries again.
    }
}

Result<std::vector<std::thread>> schedule(const std::shared_ptr<RuntimeAgentsEnv>& env) {
    auto guard = TRY(scheduler_lock().lock(SCHEDULER_POISONED));
    auto database = TRY(env->open_db());
    auto authority = TRY(accounts::authority::current(database));
    if (!authority) return std::vector<std::thread>{};
    if (!TRY(store::tables_exist(database))) return std::vector<std::thread>{};
    auto claimed = TRY(store::claim_runnable_turns(database, authority->owner_account_ref, RUNNING_TURN_LIMIT));
    std::vector<std::thread> threads;
    for (store::TurnRecord& turn : claimed) {
        try {
            threads.push_back(start_turn_thread(env, turn));
        } catch (const std::system_error&) {
            store::TerminalUpdate update;
            update.state = "failed";
            update.detail = std::string(TURN_NOT_STARTED);
            (void)store::terminate_turn(database, turn.owner_account_ref, turn.turn_id, update);
            notify_events();
        }
    }
    return threads;
}

void execute(const std::shared_ptr<RuntimeAgentsEnv>& env, const store::TurnRecord& turn) {
    TurnOutcome outcome = run_turn(env, turn);
    bool changed = false;
    if (!std::holds_alternative<std::monostate>(outcome)) {
        // A database that is briefly unavailable (locked, being moved) must
        // not lose the outcome: the row would stay running until a restart.
        std::optional<storage::Connection> database;
        for (int attempt = 0; attempt < OUTCOME_OPEN_ATTEMPTS && !database; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(OUTCOME_OPEN_PAUSE);
            if (auto opened = env->open_db()) database.emplace(std::move(*opened));
        }
        if (database) {
            store::TerminalUpdate update;
            if (auto* failure = std::get_if<std::string>(&outcome)) {
                update.state = "failed";
                update.detail = *failure;
            } else {
                update = std::get<store::TerminalUpdate>(std::move(outcome));
            }
            auto written = store::terminate_turn(*database, turn.owner_account_ref, turn.turn_id, update);
            changed = written && *written;
        }
    }
    notify_events();
    if (changed && env->ring_doorbell) env->ring_doorbell(turn.turn_id);
    kick(env);
}

}  // namespace talix::runtime_agents::runner
