#include "providers/command_steps.h"

#include <utility>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::providers {

Receipt make_receipt(std::string action, std::string target, std::string result, std::string proof) {
    return Receipt{next_id("receipt"), now_rfc3339(), std::move(action), std::move(target), std::move(result),
                   std::move(proof)};
}

// The workspace made sure of, then its root resolved again for the command.
Result<std::filesystem::path> prepare_root() {
    const std::filesystem::path first = TRY(workspace::workspace_root());
    (void)TRY(workspace::initialize_workspace_at(first));
    return workspace::workspace_root();
}

// Each database phase holds the transition lock for its own connection only.
Result<ProviderAuthorityLease> capture(const std::filesystem::path& root) {
    auto guard = TRY(accounts::authority::transition());
    storage::Connection db = TRY(workspace::open_database(root));
    return capture_provider_authority(db);
}

Result<ProviderSetupState> commit(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                                  const ProviderSetupState& next, const Receipt& receipt,
                                  const CommitAlong& along) {
    auto guard = TRY(accounts::authority::transition());
    storage::Connection db = TRY(workspace::open_database(root));
    return commit_provider_state_under_authority(db, lease, next, receipt, along);
}

}  // namespace talix::providers
