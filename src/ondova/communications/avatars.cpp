#include "ondova/communications/avatars.h"

#include "accounts/account_authority.h"
#include "crypto/base64.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::communications {

Result<std::optional<std::string>> continuity_avatar_data_url(storage::Connection& db,
                                                              const accounts::authority::ActiveAccountAuthority& authority,
                                                              std::string_view reference) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    auto url = TRY(db.query_one(
        "SELECT content_type, bytes FROM ondova_continuity_avatar_assets WHERE owner_account_ref = ?1 AND ref = ?2",
        [](const storage::Statement& row) {
            const auto bytes = row.column_blob(1);
            return "data:" + row.column_text(0) + ";base64," + talix::crypto::base64_encode(talix::crypto::ByteView(bytes));
        },
        authority.owner_account_ref, reference));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return url;
}

Result<std::optional<std::string>> read_continuity_avatar_asset(std::string reference) {
    const auto first = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(first));
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const auto guard = TRY(accounts::authority::transition());
    auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    return continuity_avatar_data_url(db, *current, reference);
}

}  // namespace talix::ondova::communications
