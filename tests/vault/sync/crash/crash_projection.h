// The projection the crash helper applies and the test completes: two
// entries and a deletion of the phone "ondova.phone.0001" for account 7,
// under the request id "request.crash.apply1". Header only.
#pragma once

#include <string>

#include "vault/sync/records.h"

namespace talix::vault::crash_projection {

inline constexpr const char* REQUEST_ID = "request.crash.apply1";

inline VaultSyncMetadataEntry crash_entry(const std::string& id) {
    VaultSyncMetadataEntry e;
    e.vault_id = "vault.account.7";
    e.entry_id = id;
    e.metadata_kind = "api-key";
    e.label = "Crash key";
    e.status = "active";
    e.provider = "openai";
    e.key_kind = "api-key";
    e.selection_role = "standard";
    e.health_state = "healthy";
    e.capabilities = {"chat"};
    e.quota_state = "available";
    e.owner_account_ref = "account.7";
    e.owner_device_id = "ondova.phone.0001";
    e.availability = {"trusted-mobile"};
    e.sync_policy = "mobile-only";
    e.revision = 1;
    e.updated_at = "2026-03-01T10:00:00.000Z";
    return e;
}

inline ApiVaultSyncProjection crash_projection() {
    return ApiVaultSyncProjection{"account.7",
                                  "ondova.phone.0001",
                                  {crash_entry("vault.entry.crash-a"), crash_entry("vault.entry.crash-b")},
                                  {{"vault.entry.crash-gone", "openai", 2, "2026-03-01T10:00:00.000Z"}},
                                  "2026-03-01T10:00:00.000Z"};
}

}  // namespace talix::vault::crash_projection
