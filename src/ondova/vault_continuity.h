// Vault metadata over the continuity ledger: this desktop's redacted vault
// entries and deletions written as signed, hash-chained events on the
// account's vault stream of this installation (one transaction per call,
// each new event with its export receipt), and the phone's accepted vault
// events applied to the remote projection one event at a time under a
// request id of their own. Any thread, on the caller's connection.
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
namespace talix::ondova::identity {
class OndovaSigningKeyStore;
}

namespace talix::vault {

class VaultSecretStore;

inline constexpr std::string_view EXPORT_SYNC_ACTION = "export-sync-metadata";

// The vault events of the push's session in order, each through the
// projection check and application; the number applied (a replay counts).
// The first failure ends the ingest; the events before it stay applied. The
// authority is checked before and after (reported even after applications).
[[nodiscard]] Result<std::int64_t> ingest_authenticated_vault_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ondova::ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority, const ondova::ledger::ContinuityAuthContext& auth,
    std::string_view request_id);

// Writes the pending vault events of the authority's account with the OS
// keyring stores; the number written. 0 without an identity or a transaction
// when the vault has neither entries nor tombstones.
[[nodiscard]] Result<std::int64_t> materialize_vault_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

// The same with the vault's secret store and the installation's signing-key
// store given.
[[nodiscard]] Result<std::int64_t> materialize_vault_continuity_events_for_authority_with_stores(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, VaultSecretStore& secrets,
    ondova::identity::OndovaSigningKeyStore& signing_keys);

}  // namespace talix::vault
