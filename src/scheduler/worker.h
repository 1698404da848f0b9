// The scheduler's worker: one thread that every 5 seconds (counted from the
// end of a tick) gives the signed-in account's session index and its
// conversation search index each a bounded slice, then recovers interrupted runs once per account, queues due runs,
// claims at most three and executes them as Ruvek turns, and publishes its
// status. A tick that finds the workspace database untouched since the last
// whole one, nothing queued and no schedule's next run reached checks the
// memory session, gives the session index its slice and ends there. Also the scheduler's start-up, the tray's line, the snapshot the
// interface polls and the stop at exit, which ends the sleep and cancels the
// Ruvek run in progress. initialize and stop_for_exit on the main thread;
// the rest on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "scheduler/state.h"
#include "scheduler/types.h"

namespace talix::dispatcher {
class AppHandle;
class StateRegistry;
}  // namespace talix::dispatcher

namespace talix::scheduler::worker {

inline constexpr std::chrono::seconds TICK_PAUSE{5};
inline constexpr std::int64_t CLAIMS_PER_TICK = 3;
inline constexpr std::uint64_t SESSION_SLICE_BYTES = 2097152;
inline constexpr std::uint64_t SESSION_SLICE_MS = 200;
// The time a tick gives the conversation search's background indexing.
inline constexpr std::chrono::milliseconds SEARCH_SLICE{250};
// The time a tick gives the build of the notes' word index after an upgrade.
inline constexpr std::chrono::milliseconds WORD_INDEX_SLICE{250};

// Registers the scheduler state (once), creates the scheduler schema,
// registers the schedule projection with the continuity projection and
// starts the worker. A repeated call does nothing.
[[nodiscard]] Result<void> initialize(dispatcher::AppHandle& app, dispatcher::StateRegistry& states,
                                      const std::filesystem::path& root, std::string_view device_id);

// One tick for the signed-in account; every failure ends in a status.
void run_tick(const dispatcher::StateRegistry& states, SchedulerState& state);

// "scheduler {active} active/{due} due/{failed} failed", or "scheduler
// inactive", "scheduler quarantined", "scheduler error".
[[nodiscard]] std::string tray_summary();

// The snapshot the interface shows (quarantined without an account).
[[nodiscard]] Result<types::SchedulerSnapshot> snapshot(SchedulerState& state);

// Starts the worker thread over `states` with `pause` between ticks (tests
// pass a short pause); nothing when one runs already.
void start_worker(const dispatcher::StateRegistry& states, std::chrono::milliseconds pause);
// Asks the worker to stop, cancels the Ruvek run it is executing through the
// account's store, and waits up to `grace` for the thread to end.
void stop_for_exit(std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace talix::scheduler::worker
