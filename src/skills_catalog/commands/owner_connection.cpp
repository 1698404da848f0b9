#include "skills_catalog/commands/owner_connection.h"

#include "accounts/account_authority.h"
#include "skills_catalog/import.h"
#include "skills_catalog/schema.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::skills_catalog {

Result<OwnerConnection> owner_connection(bool force) {
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    std::string owner = authority->owner_account_ref;
    TRY(initialize_schema(db));
    TRY(import::import_native_if_changed(db, owner, root, force));
    return OwnerConnection{std::move(db), std::move(owner)};
}

}  // namespace talix::skills_catalog
