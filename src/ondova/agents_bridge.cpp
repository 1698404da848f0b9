#include "ondova/agents_bridge.h"

namespace talix::ondova::agents_bridge {

Result<void> install_ruvek_continuity_state(std::shared_ptr<ruvek::integration::RuvekCommandState>) { return {}; }

Result<void> ingest_agent_continuity_events_for_authority(storage::Connection&,
                                                            const std::vector<ledger::ContinuityEventEnvelope>&,
                                                            const accounts::authority::ActiveAccountAuthority&) {
    return {};
}

Result<std::int64_t> materialize_agent_continuity_events_for_authority(storage::Connection&,
                                                                    const accounts::authority::ActiveAccountAuthority&) {
    return 0;
}

}  // namespace talix::ondova::agents_bridge
