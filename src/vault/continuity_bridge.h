// Vault metadata on the phone's continuity stream. Only the publishing hook
// exists yet; any thread, on a connection that thread alone uses.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::vault {

// Writes the vault metadata changes the phone has not yet seen into the
// continuity ledger as signed events and answers how many were written. Not
// built yet: nothing to publish, 0.
[[nodiscard]] Result<std::uint64_t> materialize_vault_continuity_events_for_authority(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::vault
