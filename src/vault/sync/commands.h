// The vault metadata sync's command on the command bridge: this device's
// redacted projection for the interface, read under the vault command frame
// (no unlock needed) on the blocking pool. Any worker thread.
#pragma once

#include "base/result.h"
#include "dispatcher/command.h"
#include "vault/authority.h"
#include "vault/sync/records.h"

namespace talix::vault {

[[nodiscard]] Result<ApiVaultSyncProjection> read_api_vault_sync_projection(const VaultAuthorityIntent& intent);

[[nodiscard]] dispatcher::CommandTable sync_command_table();

}  // namespace talix::vault
