// The entry of a phone push into the bridge: the push's Velmarr events
// checked against the account and the trusted device and projected in one
// immediate transaction (all or none), and the repair that feeds every
// Velmarr event the device sent since its session was issued back through
// it, one event per transaction. The continuity request's thread and
// connection (which must hold no open transaction of its own for the
// all-or-none rule; inside one, the ingest runs in a savepoint).
#pragma once

#include <cstddef>
#include <vector>

#include "base/result.h"
#include "ondova/velmarr_bridge/projection.h"

namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
struct ContinuityAuthContext;
}

namespace talix::ondova::velmarr_bridge {

// The number of remote turns newly queued.
[[nodiscard]] Result<std::size_t> ingest_velmarr_events(storage::Connection& db, VelmarrIngestContext& context,
                                                        const std::vector<ledger::ContinuityEventEnvelope>& events,
                                                        const accounts::authority::ActiveAccountAuthority& authority,
                                                        const ledger::ContinuityAuthContext& auth);

// The sum of the ingest counts of the re-applied events. Refusals of events
// whose prerequisites are still missing are passed over.
[[nodiscard]] Result<std::size_t> repair_velmarr_projection(storage::Connection& db, VelmarrIngestContext& context,
                                                            const accounts::authority::ActiveAccountAuthority& authority,
                                                            const ledger::ContinuityAuthContext& auth);

}  // namespace talix::ondova::velmarr_bridge
