// The Zurirorer bridge between the desktop's work events and the phone's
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

namespace talix::ondova::zurirorer_bridge {

// Writes the account's pending work event changes into the continuity ledger as
// signed events (idempotent by content hash) and answers how many were
// written. Not built yet: nothing to publish, 0.
[[nodiscard]] Result<std::uint64_t> materialize_zurirorer_continuity_events_for_authority(storage::Connection& database,
                                       const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::zurirorer_bridge
