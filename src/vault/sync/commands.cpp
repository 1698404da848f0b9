#include "vault/sync/commands.h"

#include "vault/commands.h"
#include "vault/sync/projection.h"
#include "workspace/workspace_root.h"

namespace talix::vault {

Result<ApiVaultSyncProjection> read_api_vault_sync_projection(const VaultAuthorityIntent& intent) {
    const auto root = TRY(workspace::workspace_root());
    return with_authorized_vault_command_at(root, intent,
                                            [](VaultStore& store) { return export_sync_projection(store); });
}

dispatcher::CommandTable sync_command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    table.push_back(command<&read_api_vault_sync_projection>("read_api_vault_sync_projection", on_blocking_pool,
                                                             arg<VaultAuthorityIntent>("input")));
    return table;
}

}  // namespace talix::vault
