#include "ondova/vault_continuity.h"

namespace talix::vault {

Result<void> ingest_authenticated_vault_continuity_events_for_authority(
    storage::Connection&, const std::vector<ondova::ledger::ContinuityEventEnvelope>&,
    const accounts::authority::ActiveAccountAuthority&, const ondova::ledger::ContinuityAuthContext&, std::string_view) {
    return {};
}

Result<std::int64_t> materialize_vault_continuity_events_for_authority(
    storage::Connection&, const accounts::authority::ActiveAccountAuthority&) {
    return 0;
}

}  // namespace talix::vault
