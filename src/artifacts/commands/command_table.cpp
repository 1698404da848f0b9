#include "artifacts/commands/command_table.h"

#include "accounts/account_authority.h"
#include "artifacts/sync_receipt.h"
#include "ondova/artifacts/outbox.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::artifacts::commands {

Result<json::Ordered> read_artifact_snapshot() {
    TRY(workspace::initialize_workspace_at(TRY(workspace::workspace_root())));
    const auto root = TRY(workspace::workspace_root());
    const auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    const auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    const std::optional<std::string> owner = current->owner_account_ref;

    json::Ordered snapshot = json::Ordered::object();
    {
        auto store = TRY(artifact_store(root));
        snapshot["records"] = dispatcher::to_ordered(TRY(store.list_scoped(true, owner)));
        json::Ordered conflicts = json::Ordered::array();
        for (const auto& conflict : TRY(store.list_conflicts_scoped(owner)))
            conflicts.push_back(conflict_to_ordered(conflict));
        snapshot["conflicts"] = std::move(conflicts);
        snapshot["blobs"] = dispatcher::to_ordered(TRY(store.list_blob_states_scoped(owner)));
    }
    snapshot["outbox"] = dispatcher::to_ordered(TRY(ondova::artifacts::load_artifact_sync_receipts_under_authority(db, *current)));
    TRY(accounts::authority::assert_unchanged(db, *current));
    return snapshot;
}

dispatcher::CommandTable command_table() {
    using namespace dispatcher;
    return {
        command<&read_artifact_snapshot>("read_artifact_snapshot", on_blocking_pool),
    };
}

}  // namespace talix::artifacts::commands
