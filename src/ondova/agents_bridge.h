// The agents bridge's process-wide copy of the Ruvek state. The bridge is not
// built yet: installing keeps nothing. Start-up calls it on the main thread.
#pragma once

#include <memory>

#include "base/result.h"

namespace talix::ruvek::integration {
class RuvekCommandState;
}

namespace talix::ondova::agents_bridge {

// Keeps a copy of the Ruvek state for the agents bridge (set once).
[[nodiscard]] Result<void> install_ruvek_continuity_state(std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek);

}  // namespace talix::ondova::agents_bridge
