#include "ondova/zurirorer_bridge.h"

namespace talix::ondova::zurirorer_bridge {

Result<std::uint64_t> materialize_zurirorer_continuity_events_for_authority(storage::Connection&, const accounts::authority::ActiveAccountAuthority&) {
    return std::uint64_t{0};
}

}  // namespace talix::ondova::zurirorer_bridge
