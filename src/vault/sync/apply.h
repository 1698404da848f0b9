// A trusted device's redacted vault metadata on this desktop: the complete
// check of a received projection, its canonical form and request hash, the
// trust check of the pushing device's session, and the application into the
// remote projection and the tombstones in one transaction with a receipt.
// The caller's thread, on the store's connection.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "vault/records.h"
#include "vault/store.h"
#include "vault/sync/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::vault {

inline constexpr std::size_t MAX_SYNC_BATCH = 1000;
inline constexpr std::size_t REMOTE_LABEL_LIMIT = 160;
inline constexpr std::string_view APPLY_SYNC_ACTION = "apply-sync-metadata";

struct ApplyApiVaultSyncProjectionInput {
    std::string request_id;
    ApiVaultSyncProjection projection;
};

// Who pushed a projection, as the signed request established it.
struct VaultPushSource {
    std::string device_id;
    std::string session_id;
    std::string request_id;
};

// The contract identifier rule (3 to 128 bytes, a to z first, then a to z,
// 0 to 9, "-", ".", ":", "_"), or "Continuity {field} is not a contract
// identifier".
[[nodiscard]] Result<void> validate_vault_contract_id(std::string_view value, std::string_view field);

// Every check of a received projection in a fixed order; the first failure's
// code. Reads nothing but its arguments and the provider catalog.
[[nodiscard]] Result<void> validate_sync_projection_contents(const ApiVaultSyncProjection& projection,
                                                             std::string_view expected_owner);

// A copy with capabilities and availability sorted in every entry and the
// entries and tombstones sorted by entry id, then revision (stable).
[[nodiscard]] ApiVaultSyncProjection canonical_sync_projection(const ApiVaultSyncProjection& projection);
// SHA-256 of {"action": "apply-sync-metadata", "projection": canonical form}.
[[nodiscard]] Result<std::string> sync_projection_request_hash(const ApiVaultSyncProjection& projection);

// Whether `device_id` holds a live trust of the owner and `session_id` a
// live session of that trust, both granting "sync.push".
[[nodiscard]] Result<bool> authenticated_vault_metadata_source(storage::Connection& db, std::string_view owner,
                                                               std::string_view device_id,
                                                               std::string_view session_id);

// Checks, then applies the projection once per request id: entries newer than
// their row and than any tombstone of their id, the default of the source
// device, the tombstones, the receipt; all in one transaction. The snapshot
// is built after the commit: its error is returned although the work stays.
[[nodiscard]] Result<ApiVaultMutationOutcome> apply_sync_projection_from_authenticated_push(
    VaultStore& store, const ApplyApiVaultSyncProjectionInput& input, const VaultPushSource& source);

}  // namespace talix::vault
