// The turn scheduler: a pass claims the signed-in account's runnable turns
// (two running per account, one per agent conversation) and starts a
// "talix-runtime-agent-turn" thread for each, which runs the turn, stores its
// outcome, wakes the event long-polls, rings the phone and kicks the next
// pass. Passes are triggered, never periodic.
//
// Lock order: SCHEDULER is outermost and held for a whole pass; inside it
// only the database and the generation lock (runner.h) are taken. kick never
// blocks its caller; schedule runs only on the thread kick starts.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "runtime_agents/store.h"

namespace talix::runtime_agents {
class RuntimeAgentsEnv;
}

namespace talix::runtime_agents::runner {

inline constexpr std::string_view SCHEDULE_THREAD_NAME = "talix-runtime-agent-schedule";
inline constexpr std::string_view TURN_THREAD_NAME = "talix-runtime-agent-turn";
inline constexpr std::string_view SCHEDULER_POISONED = "runtime agent scheduler unavailable";
inline constexpr std::string_view TURN_NOT_STARTED = "TALIX OS could not start this turn. Try again.";
inline constexpr std::uint64_t RUNNING_TURN_LIMIT = 2;
// After a run, opening the database is tried this many times this far apart
// before the outcome is given up.
inline constexpr int OUTCOME_OPEN_ATTEMPTS = 5;
inline constexpr std::chrono::seconds OUTCOME_OPEN_PAUSE{1};

// The process-wide lock that makes passes run one at a time.
PoisonableMutex& scheduler_lock();

// Starts one pass on a new thread and returns at once; the pass's errors and
// a thread that cannot start are dropped.
void kick(const std::shared_ptr<RuntimeAgentsEnv>& env);

// One pass; the started turn threads (detached by kick).
[[nodiscard]] Result<std::vector<std::thread>> schedule(const std::shared_ptr<RuntimeAgentsEnv>& env);

// The body of a turn thread: runs the turn and stores its outcome.
void execute(const std::shared_ptr<RuntimeAgentsEnv>& env, const store::TurnRecord& turn);

// Test seam: when set, starting a turn thread fails as if the system had no
// thread to spare. Never set in production.
void fail_turn_thread_starts_for_testing(bool fail);

}  // namespace talix::runtime_agents::runner
