// The desktop's execution of Velmarr's dispatches: one detached thread
// "talix-message-execution" at a time drains the account's oldest dispatches
// addressed to Velmarr, blocking those the user must fix, queueing the others
// as phone turns of the Velmarr runtime or answering them through the
// persona's provider. A request made while the thread runs costs one more
// pass on it (process_desktop_message_dispatch, in ondova/message_dispatch.h,
// requests a drain). Lock order: a pass holds only its own try-lock across
// dispatches; each state change takes the account-authority transition lock
// for its own statement, and the runtime's steps take the memory account
// lease, never while the pass holds that lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}
namespace talix::ruvek::integration {
class RuvekCommandState;
}
namespace talix::velmarr {
class VelmarrRuntime;
struct VelmarrTerminalResult;
}

namespace talix::ondova::message_dispatch {

inline constexpr std::string_view EXECUTION_THREAD_NAME = "talix-message-execution";
inline constexpr std::string_view EXECUTION_START_FAILED = "Could not start agent message execution.";
inline constexpr std::string_view EXECUTION_NEEDS_ATTENTION = "desktop message execution needs attention";
inline constexpr std::string_view DISPATCH_TEXT_MISSING = "Dispatch text missing";
inline constexpr std::size_t DISPATCHES_PER_PASS = 32;

// What one pass works with. `record_terminal` hands a terminal result the
// runtime recovered to the phone bridge's recording.
struct DrainServices {
    storage::Connection& db;
    crypto::ContinuityKeyStore& keys;
    velmarr::VelmarrRuntime& runtime;
    ruvek::integration::RuvekCommandState* ruvek = nullptr;
    std::function<Result<void>(const velmarr::VelmarrTerminalResult&)> record_terminal;
};

// One pass over the signed-in account's dispatches (nothing without one),
// without the try-lock: the first error ends it, the dispatches handled
// before keep their new state.
[[nodiscard]] Result<void> drain_message_dispatch_with(DrainServices& services);

// One drain pass of the message-execution thread: returns at once when
// another pass runs or no Velmarr runtime is installed; otherwise opens the
// workspace database and runs the pass with the installed states.
[[nodiscard]] Result<void> drain_desktop_message_dispatch();

}  // namespace talix::ondova::message_dispatch
