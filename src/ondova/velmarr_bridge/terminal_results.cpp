#include "ondova/velmarr_bridge/terminal_results.h"

namespace talix::ondova::velmarr_bridge {

void observe_velmarr_terminal_result(const std::vector<velmarr::VelmarrTerminalResult>&) {}

}  // namespace talix::ondova::velmarr_bridge
