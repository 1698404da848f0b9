// The agents bridge's process-wide copy of the Ruvek state. The bridge is not
// built yet: installing keeps nothing. Start-up calls it on the main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace talix::ruvek::integration {
class RuvekCommandState;
}

namespace talix::storage {
class Connection;
}

namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::agents_bridge {

// Keeps a copy of the Ruvek state for the agents bridge (set once).
[[nodiscard]] Result<void> install_ruvek_continuity_state(std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek);

// Writes the agent changes the phone has not yet seen into the continuity
// ledger as signed events and answers how many were written. Not built yet:
// nothing to publish, 0.
[[nodiscard]] Result<std::uint64_t> materialize_agent_continuity_events_for_authority(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::agents_bridge
