#include "ondova/agents_bridge.h"

namespace talix::ondova::agents_bridge {

Result<void> install_ruvek_continuity_state(std::shared_ptr<ruvek::integration::RuvekCommandState>) { return {}; }

Result<std::uint64_t> materialize_agent_continuity_events_for_authority(
    storage::Connection&, const accounts::authority::ActiveAccountAuthority&) {
    return std::uint64_t{0};
}

}  // namespace talix::ondova::agents_bridge
