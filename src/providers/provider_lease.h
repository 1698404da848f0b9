// The provider authority lease: the active account and the provider setup
// it had, captured under the account-authority transition lock, so a command
// can do slow work (keyring, network, listeners) without the lock and then
// commit only if neither the account nor the setup's revision moved. A lease
// is a plain value (no lock, connection or secret); any thread. The callers
// hold the transition lock around capture_provider_authority and
// commit_provider_state_under_authority, each on a connection of their own.
#pragma once

#include <functional>

#include <string_view>

#include "accounts/account_authority.h"
#include "base/result.h"
#include "common/receipt.h"
#include "providers/provider_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::providers {

inline constexpr std::string_view PROVIDER_STATE_CHANGED =
    "provider_state_changed: provider setup changed while the operation was running";
inline constexpr std::string_view COMMIT_UNOWNED =
    "TALIX Core provider setup is not bound to an Corvantis account. Start a new TALIX Core login.";
inline constexpr std::string_view COMMIT_OTHER_OWNER =
    "TALIX Core provider setup belongs to a different Corvantis account. Start a new login for this account.";

struct ProviderAuthorityLease {
    ProviderSetupState state;  // its state_revision is the fence
    accounts::authority::ActiveAccountAuthority authority;
};

// The signed-in account and its setup (its default, revision 0, when it has
// no row). The authority's errors unchanged; the signed-out denial when
// nobody is signed in.
[[nodiscard]] Result<ProviderAuthorityLease> capture_provider_authority(storage::Connection& db);

// The authority unchanged (its own errors) and the stored revision still the
// lease's, else PROVIDER_STATE_CHANGED. Only the revision is compared.
[[nodiscard]] Result<void> assert_provider_authority_lease(storage::Connection& db,
                                                           const ProviderAuthorityLease& lease);

// In one transaction: asserts the lease, stores `next` owned by the lease's
// account at the lease's revision + 1, inserts `receipt`, and runs `along`
// (writes that must land with the setup, or not at all). Returns the state
// as stored. Any failure rolls all back. COMMIT_UNOWNED or
// COMMIT_OTHER_OWNER before any transaction for a `next` without the lease's
// owner; REVISION_EXHAUSTED at the 64-bit limit.
using CommitAlong = std::function<Result<void>(storage::Connection&)>;
[[nodiscard]] Result<ProviderSetupState> commit_provider_state_under_authority(storage::Connection& db,
                                                                               const ProviderAuthorityLease& lease,
                                                                               const ProviderSetupState& next,
                                                                               const Receipt& receipt,
                                                                               const CommitAlong& along = {});

}  // namespace talix::providers
