// The entry of a phone push into the bridge: the push's Velmarr events
// checked against the account and the trusted device and projected in one
// immediate transaction (all or none), and the repair that feeds every
// Velmarr event the device sent since its session was issued back through
// it, one event per transaction. The continuity request's thread and
// connection (which must hold no open transaction of its own for the
// all-or-none rule; inside one, the ingest runs in a savepoint).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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
// whose prerequisites are still missing are passed over; an event refused
// for good is recorded once as a conflict (REFUSED_VELMARR_EVENT_RULE) and
// skipped by every later repair.
[[nodiscard]] Result<std::size_t> repair_velmarr_projection(storage::Connection& db, VelmarrIngestContext& context,
                                                            const accounts::authority::ActiveAccountAuthority& authority,
                                                            const ledger::ContinuityAuthContext& auth);

// Tries the push's Velmarr events against the bridge tables before the push
// is appended, inside a savepoint that is always rolled back: the first
// event refused for good fails the check with its refusal and event id, so
// nothing of it is stored. Refusals that a later push can lift pass.
[[nodiscard]] Result<void> check_velmarr_events_before_append(
    storage::Connection& db, VelmarrIngestContext& context, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority, const ledger::ContinuityAuthContext& auth);

// Whether an ingest refusal judges the event itself, so no later push,
// replay or repair can make it pass: not a prerequisite still missing, and
// not the session, keyring or database failing underneath.
[[nodiscard]] bool is_lasting_velmarr_refusal(std::string_view error);

// The rule and id of the conflict that records a stored event as refused.
inline constexpr std::string_view REFUSED_VELMARR_EVENT_RULE = "velmarr-event-refused";
[[nodiscard]] std::string refused_velmarr_conflict_id(std::string_view event_id);

}  // namespace talix::ondova::velmarr_bridge
