// The desktop companion's notice of a phone's authenticated push: the
// accepted envelopes of the captured account become desktop notifications
// and interface events (src/background/phone_events.cpp). Called on the
// continuity listener's request threads after the push was accepted.
#pragma once

#include <string>
#include <vector>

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

namespace talix::background {

void handle_authenticated_continuity_events(::talix::storage::Connection& db,
                                           const accounts::authority::ActiveAccountAuthority& authority,
                                           const std::vector<ondova::ledger::ContinuityEventEnvelope>& events,
                                           const std::vector<std::string>& accepted_event_ids);

}  // namespace talix::background
