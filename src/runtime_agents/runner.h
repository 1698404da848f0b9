// Supervision of the processes of phone-run turns, process-wide: the registry
// of turns whose child is alive, their stop marks, stopping a turn's process
// group on request, at exit and after a restart, and the event generation
// that wakes the phone's event long-polls.
//
// Threads: every function may be called from any thread; none but
// stop_all_for_exit and kill_group waits on a child (stop_orphaned_group
// waits up to twice 200 ms for a leftover tree to end). Lock order: the registry
// lock before a turn's stop-mark lock, never the other way round; a child's
// lock is taken with neither held by the stoppers here; the generation lock
// is always taken alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/poisonable_mutex.h"
#include "process/child.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::runtime_agents::runner {

inline constexpr std::string_view STOP_THREAD_NAME = "talix-runtime-agent-stop";
// Between SIGTERM and SIGKILL to a turn's group; fixed.
inline constexpr std::chrono::milliseconds KILL_GRACE{200};
// The marker every turn's orientation text carries on its command line.
inline constexpr std::string_view TURN_COMMAND_MARKER = "via TALIX OS on";

// Why a turn's process is being stopped. It only ever leaves `none`, and the
// first of `requested` and `timed_out` wins.
enum class StopMark : std::uint8_t { none, requested, timed_out };

// One live turn process. Copies share the child and the stop mark.
struct RunningTurn {
    std::shared_ptr<Poisonable<process::Child>> child;
    std::shared_ptr<Poisonable<StopMark>> stop_mark;
    pid_t process_group = 0;  // the child's pid: it leads its own group

    // A new entry for a child that was just started.
    static RunningTurn for_child(process::Child child);
};

// Sets the mark when it is still `none` (a poisoned mark lock leaves it);
// the mark as it stands afterwards, `none` when the lock is poisoned.
StopMark mark_stop(const RunningTurn& turn, StopMark reason);
// The current mark; `none` when its lock is poisoned.
StopMark stop_mark(const RunningTurn& turn);

struct TurnKey {
    std::string owner_account_ref;
    std::string turn_id;
    friend bool operator==(const TurnKey&, const TurnKey&) = default;
};
struct TurnKeyHash {
    std::size_t operator()(const TurnKey& key) const noexcept;
};
using Registry = std::unordered_map<TurnKey, RunningTurn, TurnKeyHash>;

inline constexpr std::string_view REGISTRY_POISONED = "The running-turn registry is unusable.";
// The process-wide registry; the runner inserts an entry once its child has
// started and removes it when it leaves. Stoppers only read it.
Poisonable<Registry>& registry();
// Insert and remove by key; a poisoned registry makes both fail.
[[nodiscard]] Result<void> register_turn(std::string_view owner_account_ref, std::string_view turn_id,
                                         const RunningTurn& turn);
[[nodiscard]] Result<void> unregister_turn(std::string_view owner_account_ref, std::string_view turn_id);

// SIGTERM to the group, 200 ms with the child's lock held, SIGKILL, then the
// child reaped. Blocking. A poisoned child lock sends nothing.
void kill_group(const std::shared_ptr<Poisonable<process::Child>>& child, pid_t process_group);

// Marks the turn stop-requested and kills its group on a thread
// "talix-runtime-agent-stop"; returns at once.
void request_stop(const RunningTurn& turn);

// request_stop for each listed turn of the owner that is registered; other
// ids are ignored. Returns at once.
void stop_turns(std::string_view owner_account_ref, const std::vector<std::string>& turn_ids);

// Marks every registered turn that `select` picks stop-requested and kills
// their groups in parallel, one thread each, then waits for all of them.
void stop_registered_where(const std::function<bool(const TurnKey&, const RunningTurn&)>& select);

// At application exit: every registered turn, as stop_registered_where. The
// rows stay running; the next start's recovery ends them.
void stop_all_for_exit(dispatcher::AppHandle& app);

// After a restart: only when `process_group` still leads its group and its
// command line is one of this program's Claude Code or Codex turns, stops its
// whole tree (the group, its descendants and the sessions they lead) with
// SIGTERM, up to 200 ms, SIGKILL; true when it was signalled.
bool stop_orphaned_group(std::int64_t process_group);

// Whether an argument list is one of this program's turn command lines.
[[nodiscard]] bool recognised_turn_command(const std::vector<std::string>& arguments);

// ---- the change signal

inline constexpr std::string_view GENERATION_POISONED = "The turn event counter is unusable.";
// The lock of the generation counter (taken alone, never with another lock).
PoisonableMutex& generation_lock();

// The current generation; 0 when its lock is poisoned.
[[nodiscard]] std::uint64_t generation();

// Raises the event generation (not when its lock is poisoned) and wakes every
// waiting event long-poll.
void notify_events();

// Returns when the generation differs from `seen` or `timeout` has passed;
// at once when its lock is poisoned. Read generation() before the data it
// guards, so a change in between ends the wait at once.
void wait_for_change(std::uint64_t seen, std::chrono::nanoseconds timeout);

}  // namespace talix::runtime_agents::runner
