#include "artifacts/commands/session.h"

#include "accounts/fenced_publish.h"
#include "artifacts/sync_receipt.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::artifacts::commands {

namespace {

// The root twice with the initialisation between: the second answer is the
// one the command works with.
Result<std::filesystem::path> initialised_root(WorkspaceStart start = WorkspaceStart::initialise) {
    const auto root = TRY(workspace::workspace_root());
    if (start == WorkspaceStart::reading) {
        TRY(workspace::initialize_workspace_for_reading(root));
        return workspace::workspace_root();
    }
    bool done = false;
    if (start == WorkspaceStart::unless_initialised) {
        auto probe = TRY(workspace::open_database(root));
        done = workspace::initialization_holds(root, probe);
    }
    if (!done) TRY(workspace::initialize_workspace_at(root));
    return workspace::workspace_root();
}

}  // namespace

Result<AuthorityHeldSession> open_authority_held_session(WorkspaceStart start) {
    auto root = TRY(initialised_root(start));
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    auto current = TRY(accounts::authority::current(db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    return AuthorityHeldSession{std::move(root), std::move(guard), std::move(db), std::move(*current)};
}

Result<LeaseFencedStart> capture_lease_fence() {
    auto root = TRY(initialised_root());
    const auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    auto lease = TRY(accounts::authority::capture_account_authority_lease(db));
    if (!lease.authority) return fail(std::string(accounts::ACCOUNT_AUTHORITY_REQUIRED));
    std::string owner = lease.authority->owner_account_ref;
    return LeaseFencedStart{std::move(root), std::move(lease), std::move(owner)};
}

Result<void> assert_lease_fence(const LeaseFencedStart& start) {
    const auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(start.root));
    return accounts::authority::assert_account_authority_lease(db, start.lease);
}

Result<json::Ordered> lease_fenced_store_operation(
    const std::function<Result<json::Ordered>(ArtifactStore&, const std::string&)>& operation) {
    const auto start = TRY(capture_lease_fence());
    json::Ordered reply;
    {
        auto store = TRY(artifact_store(start.root));
        reply = TRY(operation(store, start.owner));
    }
    TRY(assert_lease_fence(start));
    return reply;
}

}  // namespace talix::artifacts::commands
