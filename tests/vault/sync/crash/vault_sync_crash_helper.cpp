// Test helper: one vault continuity export, or one application of a fixed
// projection of the phone "ondova.phone.0001" (two entries and a deletion,
// request id "request.crash.apply1"), for the workspace and keyring its
// environment names, as the sync routes would run them. It links the
// failpoint variants of the vault sync and continuity libraries, so
// TALIX_FAILPOINT stops it at a named step. argv: "export" | "apply". Exit 0
// when the work ran to its end (whatever its result), 2 on bad arguments.
#include <string>

#include "accounts/account_authority.h"
#include "ondova/vault_continuity.h"
#include "storage/sqlite.h"
#include "vault/secret_store.h"
#include "vault/store.h"
#include "vault/sync/apply.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"
#include "crash_projection.h"


int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 2) return 2;
    const std::string op = argv[1];
    auto root = workspace::workspace_root();
    if (!root) return 3;
    auto db = workspace::open_database(*root);
    if (!db) return 3;
    auto authority = accounts::authority::active(*db);
    if (!authority) return 3;
    if (op == "export") {
        (void)vault::materialize_vault_continuity_events_for_authority(*db, *authority);
    } else if (op == "apply") {
        vault::OsVaultSecretStore secrets(*root);
        auto store = vault::VaultStore::open(*db, authority->owner_account_ref, secrets);
        if (!store) return 3;
        (void)vault::apply_sync_projection_from_authenticated_push(
            *store, {vault::crash_projection::REQUEST_ID, vault::crash_projection::crash_projection()},
            {"ondova.phone.0001", "session.phone.0001", "request.push.crash1"});
    } else {
        return 2;
    }
    return 0;
}
