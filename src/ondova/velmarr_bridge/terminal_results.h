// What the phone bridge hears when a Velmarr run ends: the terminal results
// of the requests the run carried, in their order. Each is recorded against
// the message dispatch it answers (a phone message's reply and final state);
// and a phone-started turn's result is sealed into its row and exported. Called on
// the run's worker thread with no runtime lock held, or by the message drain
// for a result it recovered.
#pragma once

#include <vector>

#include "base/result.h"

namespace talix::velmarr {
struct VelmarrTerminalResult;
}

namespace talix::ondova::velmarr_bridge {

// Opens the workspace database, loads the installation identity and its
// signing key, requires a signed-in account and records each result with
// the message dispatch's terminal recording, stopping at the first error.
// Results that answer no dispatch change nothing.
[[nodiscard]] Result<void> record_velmarr_terminal_results(const std::vector<velmarr::VelmarrTerminalResult>& results);

// One result: recorded against its message dispatch and, for a phone-started
// turn, sealed into the turn and exported; then the remote-turn coordinator
// is scheduled. Both recordings are tried; the first error is returned. A
// failed recording is left to the next drain pass or coordinator pass.
[[nodiscard]] Result<void> observe_velmarr_terminal_result(const velmarr::VelmarrTerminalResult& result);

// The hook the runtime calls at every run's end: the one-result form for
// each, failures written to standard error.
void observe_velmarr_terminal_result(const std::vector<velmarr::VelmarrTerminalResult>& results);

}  // namespace talix::ondova::velmarr_bridge
