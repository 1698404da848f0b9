// Removal of the credentials and runtime pieces of a provider setup that was
// given up (disconnected, replaced, skipped, signed out): the API key in the
// keyring, OAuth tokens, pending attempts and callbacks with their legacy
// keyring copies, and callback listeners, except a keyring item that a vault
// entry holds too (the vault keeps it); with a durable trace in
// `provider_cleanup_status` ("pending" before anything is removed, then
// "cleaned" or "cleanup_failed"). Removal never stops at the first failure:
// each failed step is one warning sentence. A credential whose account
// ownership cannot be proven is never touched.
//
// Staging and recording run on the caller's connection (under the
// account-authority transition lock, which the callers hold); the removals
// take no lock of this module and must run without the transition lock.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account_authority.h"
#include "base/result.h"
#include "providers/oauth/oauth_store.h"
#include "providers/provider_state.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::providers {

inline constexpr std::string_view CLEANUP_OWNER_INVALID =
    "provider_cleanup_authority_invalid: exact account owner required";
inline constexpr std::string_view CLEANUP_STAGE_NOT_BOUND =
    "provider_cleanup_authority_invalid: credential reference is not account-bound";
inline constexpr std::string_view CLEANUP_RECORD_NOT_BOUND =
    "provider_cleanup_authority_invalid: refusing to record cleanup for a non-account-bound credential reference";
inline constexpr std::string_view CLEANUP_NOT_STAGED =
    "provider_cleanup_not_staged: cleanup outcome requires a pending production record";

// Writes (or resets) the "pending" row of the setup's credential; nothing
// for a setup without a credential reference.
[[nodiscard]] Result<void> stage_provider_cleanup(storage::Connection& db, const ProviderSetupState& setup);

// Finalises the staged row: "cleaned" for 0 failed steps, else
// "cleanup_failed" with the count. CLEANUP_NOT_STAGED when no row is there.
[[nodiscard]] Result<void> record_provider_cleanup_outcome(storage::Connection& db, const ProviderSetupState& setup,
                                                           std::size_t failed_steps);

// Removes the credential and runtime of that one setup; the warnings. With
// `keep_credential` the setup lets go of its keyring item without deleting
// it: a vault entry holds the same item.
[[nodiscard]] std::vector<std::string> cleanup_provider_runtime_and_credentials(const ProviderSetupState& setup,
                                                                                bool keep_credential = false);

// Whether a vault entry of the setup's owner that is not tombstoned holds
// the setup's credential item (a key claimed into the vault). A workspace
// without the vault table holds none.
[[nodiscard]] Result<bool> vault_holds_provider_credential(storage::Connection& db, const ProviderSetupState& setup);

// Everything the account holds for the setup's provider (listeners, sealed
// OAuth rows and their legacy copies), then what the setup itself names.
[[nodiscard]] std::vector<std::string> cleanup_all_provider_runtime_and_credentials(
    const std::filesystem::path& root, const ProviderSetupState& setup);

// Stage, clean, record, each database step under the transition lock taken
// here; the warnings (a staging failure is the only entry, and then nothing
// is removed). Call with no lock held.
[[nodiscard]] std::vector<std::string> cleanup_staged_provider_state(const std::filesystem::path& root,
                                                                     const ProviderSetupState& setup);

// Stops the callback listener of a pending OAuth attempt; nothing else.
void suspend_provider_runtime(const ProviderSetupState& setup);

// The default setup of `owner` at `previous_revision` + 1, updated now.
[[nodiscard]] Result<ProviderSetupState> disconnected_provider_state(std::int64_t previous_revision,
                                                                     std::int64_t owner);

// After a cancelled attempt: the connection it was replacing, restored, or
// else the disconnected state.
[[nodiscard]] Result<ProviderSetupState> provider_state_after_oauth_cancel(
    const ProviderSetupState& current, const oauth::ProviderOAuthPendingSecret& pending, std::int64_t owner);

// One database step under the transition lock, on a connection of its own;
// answers what the step answers.
template <class Step>
auto under_transition_lock(const std::filesystem::path& root, Step&& step)
    -> decltype(step(std::declval<storage::Connection&>())) {
    auto guard = TRY(accounts::authority::transition());
    storage::Connection db = TRY(workspace::open_database(root));
    return step(db);
}

}  // namespace talix::providers
