#include "vault/sync/commands.h"

#include "dispatcher/lanes.h"
#include "vault/commands.h"
#include "vault/sync/projection.h"
#include "workspace/workspace_root.h"

namespace talix::vault {

Result<ApiVaultSyncProjection> read_api_vault_sync_projection(const VaultAuthorityIntent& intent) {
    const auto root = TRY(workspace::workspace_root());
    return with_authorized_vault_command_at(root, intent,
                                            [](VaultStore& store) { return export_sync_projection(store); });
}

Result<std::vector<VaultSyncHeldBack>> list_api_vault_sync_held_back(const VaultAuthorityIntent& intent) {
    const auto root = TRY(workspace::workspace_root());
    return with_authorized_vault_command_at(root, intent,
                                            [](VaultStore& store) { return held_back_sync_entries(store); });
}

Result<std::vector<VaultSyncHeldBack>> repair_api_vault_sync_entry(const EntryRevisionCommandInput& input) {
    const auto root = TRY(workspace::workspace_root());
    const VaultAuthorityIntent intent{input.expected_account_ref, input.expected_authority_revision};
    return with_authorized_vault_command_at(root, intent, [&](VaultStore& store) -> Result<std::vector<VaultSyncHeldBack>> {
        TRY(store.repair_provider_metadata(input.request_id, input.entry_id, input.expected_revision));
        return held_back_sync_entries(store);
    });
}

dispatcher::CommandTable sync_command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    dispatcher::CommandTable table;
    table.push_back(command<&read_api_vault_sync_projection>("read_api_vault_sync_projection", on_blocking_pool,
                                                             arg<VaultAuthorityIntent>("input")));
    table.push_back(command<&list_api_vault_sync_held_back>("list_api_vault_sync_held_back", on_blocking_pool,
                                                            arg<VaultAuthorityIntent>("input")));
    table.push_back(command<&repair_api_vault_sync_entry>("repair_api_vault_sync_entry", on_lane(lanes::API_VAULT),
                                                          arg<EntryRevisionCommandInput>("input")));
    return table;
}

}  // namespace talix::vault
