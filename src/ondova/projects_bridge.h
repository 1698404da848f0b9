// The projects bridge between the desktop's projects and the phone's
// continuity stream. Only its publishing hook exists yet; any thread.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::projects_bridge {

// Writes the account's pending project changes into the continuity ledger as
// signed events (idempotent by content hash) and answers how many were
// written. Not built yet: nothing to publish, 0.
[[nodiscard]] Result<std::uint64_t> materialize_project_continuity_events_for_authority(storage::Connection& database,
                                       const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::projects_bridge
