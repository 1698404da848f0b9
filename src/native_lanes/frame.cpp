#include "native_lanes/frame.h"

#include "native_lanes/schema.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::native_lanes {

Result<std::filesystem::path> initialized_workspace_root(workspace::WorkspaceUse use) {
    auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_for(root, use));
    return workspace::workspace_root();
}

Result<accounts::authority::ActiveAccountAuthority> signed_in_authority(storage::Connection& db) {
    auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    TRY(initialize_schema(db));
    return std::move(*current);
}

Result<json::Ordered> run_in_account_frame(const FramedWork& work, workspace::WorkspaceUse use) {
    const auto root = TRY(initialized_workspace_root(use));
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    const auto authority = TRY(signed_in_authority(db));
    auto result = work(db, authority.owner_account_ref);
    TRY(accounts::authority::assert_unchanged(db, authority));
    return result;
}

}  // namespace talix::native_lanes
