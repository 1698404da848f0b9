// The fixed set of command names the interface may call and how each one
// runs (inline on the main thread or as an asynchronous task); a command's
// table may move it to a lane or to the blocking pool instead. Constant data
// and pure lookups; any thread. Lookups never allocate.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace talix::dispatcher {

// How a command's call is run.
enum class ExecutionKind {
    // Runs to its end on the thread that delivered the call (the main thread)
    // and answers before dispatch returns.
    main_thread,
    // Runs as a task whose work goes to the pool of blocking workers; the
    // answer is delivered on the main thread. A table may also put a
    // main-thread name here when its work can wait but needs no order.
    blocking_pool,
    // Runs as a task on the asynchronous runtime's own workers, not on the
    // blocking pool; the answer is delivered on the main thread.
    async_runtime,
    // Runs in a named lane: a serial queue with its own thread, so commands
    // of one lane run one at a time in the order they were delivered while
    // different lanes run side by side. The answer is delivered on the main
    // thread. No name runs here by itself: its table declares the lane.
    lane,
};

inline constexpr std::size_t COMMAND_COUNT = 374;
inline constexpr std::size_t MIN_COMMAND_NAME_LENGTH = 9;
inline constexpr std::size_t MAX_COMMAND_NAME_LENGTH = 41;

// Every command name, sorted by byte value, without duplicates.
std::span<const std::string_view> command_names();

// The names that run on the blocking pool and on the asynchronous runtime,
// each sorted by byte value. Every other listed name runs on the main thread.
std::span<const std::string_view> blocking_pool_command_names();
std::span<const std::string_view> async_runtime_command_names();

// Position of `name` in command_names(), matched exactly and case-sensitively;
// none for any other text.
std::optional<std::size_t> command_index(std::string_view name);

// How `name` runs unless its table declares otherwise; main_thread
// for a name that is not listed.
ExecutionKind execution_kind_of(std::string_view name);

}  // namespace talix::dispatcher
