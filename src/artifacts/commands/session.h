// The openings the artifact commands share: the workspace resolved,
// initialised and resolved again; then either the transition lock held to
// the end with the signed-in authority read once, or the authority lease
// captured and later asserted with the lock taken only for each. Command
// threads only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "accounts/account_authority.h"
#include "artifacts/store.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::artifacts::commands {

struct AuthorityHeldSession {
    std::filesystem::path root;
    PoisonableMutex::Guard guard;
    storage::Connection db;
    accounts::authority::ActiveAccountAuthority authority;
};

// How a command brings the workspace up: initialised every time, or, for a
// command an upload repeats for every chunk, only when this process has not
// already initialised that database (same file, schema and account), as the
// phone's chunk route does; or, for a command that only reads, as
// unless_initialised without writing anything
// (workspace::initialize_workspace_for_reading), so a full disk never
// refuses a read.
enum class WorkspaceStart { initialise, unless_initialised, reading };

// Steps up to the authority read; nobody signed in is NO_ACTIVE_ACCOUNT.
[[nodiscard]] Result<AuthorityHeldSession> open_authority_held_session(
    WorkspaceStart start = WorkspaceStart::initialise);

struct LeaseFencedStart {
    std::filesystem::path root;
    accounts::authority::AccountAuthorityLease lease;
    std::string owner;
};

// The lease captured under the lock, which is released again before return.
[[nodiscard]] Result<LeaseFencedStart> capture_lease_fence();
// The lock taken again and the lease asserted on a new connection.
[[nodiscard]] Result<void> assert_lease_fence(const LeaseFencedStart& start);

// The lease-fenced sequence around one store operation: capture, the store
// opened and `operation` run for the captured owner without the lock, then
// the assertion. What the operation stored stays stored when the assertion
// fails; an operation's error is returned at once, without the assertion.
[[nodiscard]] Result<json::Ordered> lease_fenced_store_operation(
    const std::function<Result<json::Ordered>(ArtifactStore&, const std::string&)>& operation);

}  // namespace talix::artifacts::commands
