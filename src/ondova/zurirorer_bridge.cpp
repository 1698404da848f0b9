#include "ondova/zurirorer_bridge.h"

namespace talix::ondova::zurirorer_bridge {

Result<void> ingest_zurirorer_continuity_events_for_authority(storage::Connection&,
                                                               const std::vector<ledger::ContinuityEventEnvelope>&,
                                                               const accounts::authority::ActiveAccountAuthority&) {
    return {};
}

Result<std::int64_t> materialize_zurirorer_continuity_events_for_authority(
    storage::Connection&, const accounts::authority::ActiveAccountAuthority&) {
    return 0;
}

}  // namespace talix::ondova::zurirorer_bridge
