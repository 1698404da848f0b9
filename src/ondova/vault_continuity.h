// Vault metadata over the continuity ledger: the phone's accepted vault
// metadata events into the vault, and the vault's changes into the ledger.
// Not built yet: nothing to apply, nothing to write. Any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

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

namespace talix::vault {

[[nodiscard]] Result<void> ingest_authenticated_vault_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ondova::ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority, const ondova::ledger::ContinuityAuthContext& auth,
    std::string_view request_id);
// The number of events written: 0.
[[nodiscard]] Result<std::int64_t> materialize_vault_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::vault
