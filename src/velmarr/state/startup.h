// Velmarr's start-up over its state folder: load or recover state.json,
// fold the stream journals back in, let the runtime repair what the restart
// cut off, write the store once and only then delete the journals. Runs on
// the start-up thread before the store is shared.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "velmarr/state/state_store.h"
#include "velmarr/state/persistence.h"

namespace talix::velmarr {

// Repairs the runtime makes to a freshly loaded store (runs and jobs cut off
// by the restart) before the start-up write.
using StartupRepair = std::function<Result<void>(VelmarrStore&)>;

// The store of the folders in `paths`, ready to be shared. Every failure is
// returned as its sentence and the journals stay on disk. A document of a
// newer layout is loaded but not written back (that would drop the keys
// this version does not know); its journals stay too, and every store step
// refuses it.
[[nodiscard]] Result<std::unique_ptr<StateStore>> start_state_store(const StatePaths& paths,
                                                                    const StartupRepair& repair);

}  // namespace talix::velmarr
