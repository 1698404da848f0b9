// The vault metadata sync's commands on the command bridge: this device's
// redacted projection for the interface and the entries the sync holds back,
// read under the vault command frame (no unlock needed) on the blocking
// pool, and the repair of a held-back entry on the vault's lane. Any worker
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "dispatcher/command.h"
#include "vault/authority.h"
#include "vault/commands.h"
#include "vault/sync/records.h"

namespace talix::vault {

[[nodiscard]] Result<ApiVaultSyncProjection> read_api_vault_sync_projection(const VaultAuthorityIntent& intent);

// The local entries the phone sync holds back, with their reasons.
[[nodiscard]] Result<std::vector<VaultSyncHeldBack>> list_api_vault_sync_held_back(const VaultAuthorityIntent& intent);

// Repairs the stale provider names of one held-back entry (no unlock: no
// secret is read or written, only the names the catalog gives); the entries
// still held back afterwards.
[[nodiscard]] Result<std::vector<VaultSyncHeldBack>> repair_api_vault_sync_entry(
    const EntryRevisionCommandInput& input);

[[nodiscard]] dispatcher::CommandTable sync_command_table();

}  // namespace talix::vault
