#include "ondova/projects_bridge.h"

namespace talix::ondova::projects_bridge {

Result<std::uint64_t> materialize_project_continuity_events_for_authority(storage::Connection&, const accounts::authority::ActiveAccountAuthority&) {
    return std::uint64_t{0};
}

}  // namespace talix::ondova::projects_bridge
