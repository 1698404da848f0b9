// What makes a sign-in safe although its login runs outside the
// account-authority transition lock: the sign-in lease (authority plus the
// provider setup's revision, captured in the first lock window and asserted
// in the second), the sign-in candidate (the new server session escrowed in a
// cleanup staging slot until it is bound or queued for revocation), the
// commit transaction, and the restoration of the previous memory authority
// after a failed account change. No state of its own; any thread.
//
// Lock order: the transition lock (when held), then
// ACCOUNT_SESSION_CLEANUP_STAGING_LOCK, then the active-candidate set lock.
// Capture, assertion, commit and completion run with the transition lock
// held; escrow and abandonment without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "accounts/account_state.h"
#include "accounts/sign_in/account_runtimes.h"
#include "base/result.h"
#include "common/receipt.h"
#include "providers/provider_state.h"
#include "session_cleanup/prepared_cleanup.h"
#include "session_cleanup/staging_record.h"

namespace talix::storage {
class Connection;
}

namespace talix::accounts::sign_in {

inline constexpr std::string_view PROVIDER_NOT_BOUND =
    "TALIX Core provider setup is not bound to an Corvantis account. Start a new TALIX Core login.";
inline constexpr std::string_view PROVIDER_OTHER_ACCOUNT =
    "TALIX Core provider setup belongs to a different Corvantis account. Start a new login for this account.";
inline constexpr std::string_view PROVIDER_STATE_CHANGED =
    "provider_state_changed: provider setup changed while account sign-in was running";
inline constexpr std::string_view CANDIDATE_RECORD_INVALID = "account_sign_in_candidate_record_invalid";
inline constexpr std::string_view CANDIDATE_STAGING_CHANGED = "account_sign_in_candidate_staging_changed";
inline constexpr std::string_view PREVIOUS_WITHOUT_ID =
    "previous signed-in account had no durable account id; memory remains locked";

struct AccountSignInLease {
    providers::ProviderSetupState provider_state;
    authority::AccountAuthorityLease authority;
};

// The new server session staged as a sign-in candidate. Holds raw tokens:
// owned by the sign-in from escrow to completion or abandonment, never shown.
struct AccountSignInCandidateEscrow {
    session_cleanup::AccountSessionCleanupStagingRecord record;
    std::uint32_t slot = 0;
};

// The authority lease and the active account's provider setup (the
// unconfigured default when nobody is signed in), which must be owned by
// that account (PROVIDER_NOT_BOUND, PROVIDER_OTHER_ACCOUNT).
[[nodiscard]] Result<AccountSignInLease> capture_account_sign_in_lease(storage::Connection& db);

// The authority lease again, and, when an account was signed in at capture,
// its provider setup revision (PROVIDER_STATE_CHANGED).
[[nodiscard]] Result<void> assert_account_sign_in_lease(storage::Connection& db, const AccountSignInLease& lease);

// Stages `candidate` in a free slot and registers it as an active candidate
// of this process. The predecessor is `previous` when its access token
// differs. `root` names the workspace whose sign-in staged it.
[[nodiscard]] Result<AccountSignInCandidateEscrow> escrow_account_sign_in_candidate(
    const std::filesystem::path& root, const session::AccountSessionSecret& candidate,
    const std::optional<session::AccountSessionSecret>& previous);

// The candidate became the workspace's session: leaves the active set and
// its slot is emptied (a slot emptied already is fine).
[[nodiscard]] Result<void> complete_account_sign_in_candidate(const AccountSignInCandidateEscrow& escrow);

// Removes `cleanup_ref` from the active set; the caller holds the staging lock.
[[nodiscard]] Result<void> deactivate_account_sign_in_candidate_locked(std::string_view cleanup_ref);

// Rewrites the candidate's slot in place as a "bound_full" cleanup with the
// reason "post_login_abort", leaves the active set and always requests a
// cleanup retry pass. Returns the sentence the sign-in fails with: `reason`
// with both tokens redacted, followed by the cleanup problem when there was
// one. Never fails.
std::string abandon_account_sign_in_candidate(const std::filesystem::path& root,
                                              const AccountSignInCandidateEscrow& escrow, std::string_view reason);

// One transaction: asserts the lease, writes the account state, moves the
// authority (advancing the revision by exactly one, also for the same
// account), seeds the phone-link sync defaults, arms `prepared`, inserts the
// receipt, and returns the lease of the committed state.
[[nodiscard]] Result<authority::AccountAuthorityLease> commit_account_sign_in_under_lease(
    storage::Connection& db, const AccountSignInLease& lease, const AccountState& state, const Receipt& receipt,
    const std::optional<session_cleanup::PreparedAccountSessionCleanup>& prepared);

// Puts memory and the stored session back on the previous account after a
// failed change; the failure texts of the steps that could not be restored.
// Called with the transition lock held.
std::vector<std::string> restore_previous_memory_authority(const AccountRuntimes& runtimes,
                                                           const AccountState& previous_state,
                                                           const std::optional<session::AccountSessionSecret>& previous);

// Replaces every occurrence of a non-empty `token` in `text` with "[redacted]".
void redact_token(std::string& text, std::string_view token);

}  // namespace talix::accounts::sign_in
