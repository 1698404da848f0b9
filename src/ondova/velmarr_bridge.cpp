#include "ondova/velmarr_bridge.h"

namespace talix::ondova::velmarr_bridge {

Result<void> repair_velmarr_remote_turns_on_startup(storage::Connection*, const std::shared_ptr<velmarr::VelmarrRuntime>&) {
    return {};
}

Result<void> install_velmarr_remote_turn_coordinator(std::shared_ptr<velmarr::VelmarrRuntime>) { return {}; }

void schedule_velmarr_remote_turn_coordinator() {}

}  // namespace talix::ondova::velmarr_bridge
