#include "ondova/companion_continuity.h"

namespace talix::background {

void handle_authenticated_continuity_events(storage::Connection&, const accounts::authority::ActiveAccountAuthority&,
                                           const std::vector<ondova::ledger::ContinuityEventEnvelope>&,
                                           const std::vector<std::string>&) {}

}  // namespace talix::background
