#include "vault/continuity_bridge.h"

namespace talix::vault {

Result<std::uint64_t> materialize_vault_continuity_events_for_authority(
    storage::Connection&, const accounts::authority::ActiveAccountAuthority&) {
    return std::uint64_t{0};
}

}  // namespace talix::vault
