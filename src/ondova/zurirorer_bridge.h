// The work-event continuity bridge: a phone's work events into the
// desktop's work log, and the desktop's work events into the ledger. Not
// built yet: nothing to apply, nothing to write. Any thread.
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

namespace talix::ondova::zurirorer_bridge {

[[nodiscard]] Result<void> ingest_zurirorer_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority);
// The number of events written: 0.
[[nodiscard]] Result<std::int64_t> materialize_zurirorer_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::zurirorer_bridge
