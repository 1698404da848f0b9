// The agents bridge's process-wide copy of the Ruvek state. The bridge is not
// built yet: installing keeps nothing. Start-up calls it on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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
namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
struct ContinuityAuthContext;
}

namespace talix::ondova::agents_bridge {

// Keeps a copy of the Ruvek state for the agents bridge (set once).
[[nodiscard]] Result<void> install_ruvek_continuity_state(std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek);

// Applies the accepted agent events of a phone push. Until the bridge is
// built there is nothing to apply: succeeds.
[[nodiscard]] Result<void> ingest_agent_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority);
// Writes the account's pending agent changes into the ledger; the number
// written. Until the bridge is built: none, 0.
[[nodiscard]] Result<std::int64_t> materialize_agent_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::agents_bridge
