#include "ondova/projects_bridge.h"

namespace talix::ondova::projects_bridge {

Result<void> ingest_project_continuity_events_for_authority(storage::Connection&,
                                                             const std::vector<ledger::ContinuityEventEnvelope>&,
                                                             const accounts::authority::ActiveAccountAuthority&) {
    return {};
}

Result<std::int64_t> materialize_project_continuity_events_for_authority(
    storage::Connection&, const accounts::authority::ActiveAccountAuthority&) {
    return 0;
}

}  // namespace talix::ondova::projects_bridge
