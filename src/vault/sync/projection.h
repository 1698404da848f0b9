// This device's redacted vault as a sync projection: the stored-to-wire
// vocabulary and the export of the local entries and deletions. The export
// reads only (no transaction, no unlock) on the store's connection; the
// caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vault/store.h"
#include "vault/sync/records.h"

namespace talix::vault {

// Stored values as the wire writes them.
[[nodiscard]] Result<std::string> wire_status(std::string_view stored);        // "vault_status_not_exportable"
[[nodiscard]] std::string wire_key_kind(std::string_view stored_credential_kind);
[[nodiscard]] std::string selection_role(bool is_default, std::int64_t priority);
[[nodiscard]] Result<std::string> wire_health_state(std::string_view stored);  // "vault_health_state_invalid"
[[nodiscard]] Result<std::string> wire_sync_policy(std::string_view stored);   // "vault_sync_policy_invalid"
// "this-device", "trusted-desktop", and "shared-talix-devices" when the
// stored policy shares metadata.
[[nodiscard]] std::vector<std::string> wire_availability(std::string_view stored_policy);

// The local entries of this device that are active, disabled or revoked
// (by revision, then entry id) and this device's tombstones (likewise). An
// entry whose stored metadata cannot be exported is left out and added to
// `held_back` when given: one stale row never stops the rest from syncing.
// A failure to read the tables fails the export.
[[nodiscard]] Result<ApiVaultSyncProjection> export_sync_projection(VaultStore& store,
                                                                    std::vector<VaultSyncHeldBack>* held_back = nullptr);

// The entries the export holds back, with their reasons.
[[nodiscard]] Result<std::vector<VaultSyncHeldBack>> held_back_sync_entries(VaultStore& store);

// The plain-words reason for an export refusal code.
[[nodiscard]] std::string held_back_reason(std::string_view code, std::string_view provider_label);

}  // namespace talix::vault
