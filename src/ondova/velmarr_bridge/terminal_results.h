// What the phone bridge hears when a Velmarr run ends: the terminal results
// of the requests the run carried, in their order. Recording and exporting
// those of phone-started turns is not built yet: nothing is kept. Called on
// the run's worker thread with no runtime lock held.
#pragma once

#include <vector>

namespace talix::velmarr {
struct VelmarrTerminalResult;
}

namespace talix::ondova::velmarr_bridge {

void observe_velmarr_terminal_result(const std::vector<velmarr::VelmarrTerminalResult>& results);

}  // namespace talix::ondova::velmarr_bridge
