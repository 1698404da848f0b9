// The desktop companion's notice of a phone's authenticated push. The
// companion reacts to nothing yet. Any thread.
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

void handle_authenticated_continuity_events(storage::Connection& db,
                                           const accounts::authority::ActiveAccountAuthority& authority,
                                           const std::vector<ondova::ledger::ContinuityEventEnvelope>& events,
                                           const std::vector<std::string>& accepted_event_ids);

}  // namespace talix::background
