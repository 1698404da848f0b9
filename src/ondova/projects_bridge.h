// The projects continuity bridge: a phone's project events into the
// desktop's projects, and the desktop's project changes into the ledger.
// Not built yet: nothing to apply, nothing to write. Any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
struct ContinuityAuthContext;
}

namespace talix::ondova::projects_bridge {

[[nodiscard]] Result<void> ingest_project_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority);
// The number of events written: 0.
[[nodiscard]] Result<std::int64_t> materialize_project_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::projects_bridge
