// Phone-started Velmarr turns: their repair after a restart and the
// process-wide remote-turn coordinator. Not built yet: there is nothing to
// repair, install or schedule. Start-up calls these on the main thread.
#pragma once

#include <memory>

#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::velmarr {
class VelmarrRuntime;
}

namespace talix::ondova::velmarr_bridge {

// Marks phone-started turns that the previous process left running as
// interrupted. `database` is null while the workspace database is not built.
[[nodiscard]] Result<void> repair_velmarr_remote_turns_on_startup(storage::Connection* database,
                                                                  const std::shared_ptr<velmarr::VelmarrRuntime>& runtime);

// Installs the process-wide remote-turn coordinator over a copy of the runtime.
[[nodiscard]] Result<void> install_velmarr_remote_turn_coordinator(std::shared_ptr<velmarr::VelmarrRuntime> runtime);

// Marks remote-turn work as pending and starts the coordinator's worker when
// none runs.
void schedule_velmarr_remote_turn_coordinator();

}  // namespace talix::ondova::velmarr_bridge
