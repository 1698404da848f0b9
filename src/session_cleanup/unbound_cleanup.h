// Cleanups of server sessions whose account was never known: their tokens
// escrowed in the OS keyring (service TALIX_OS_UNBOUND_ACCOUNT_SESSION_CLEANUP,
// user = the unbound cleanup reference), a 'pending' row of
// unbound_account_session_cleanup_status, and the revocation the retry worker
// makes for each, which hands over to a bound successor after a refresh.
// Any thread, on a connection only that thread uses; revocation blocks on
// up to three requests to the account service.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/staging_record.h"

namespace talix::storage {
class Connection;
}

namespace talix::session_cleanup {

inline constexpr std::string_view UNBOUND_SECRET_SERVICE = "TALIX_OS_UNBOUND_ACCOUNT_SESSION_CLEANUP";
inline constexpr std::string_view UNBOUND_SECURE_STORAGE_FAILED =
    "unbound_account_session_cleanup_secure_storage_failed";
inline constexpr std::string_view UNBOUND_SECRET_DELETE_FAILED = "unbound_account_session_cleanup_secret_delete_failed";
inline constexpr std::string_view UNBOUND_NO_REFRESH =
    "Unbound Corvantis session has no refresh credential for sign-out.";
inline constexpr std::string_view REFRESH_NOT_BOUND = "Corvantis refresh did not bind the cleanup session to an account.";

// Escrows the record, then stages its row; undone when staging fails.
[[nodiscard]] Result<void> persist_unbound_account_session_cleanup(storage::Connection& db,
                                                                   const UnboundAccountSessionCleanupSecret& secret);

[[nodiscard]] Result<AccountSessionCleanupStageOutcome> stage_unbound_account_session_cleanup(
    storage::Connection& db, std::string_view cleanup_ref);

// The escrowed record, or nothing when there is no entry.
[[nodiscard]] Result<std::optional<UnboundAccountSessionCleanupSecret>> load_unbound_account_session_cleanup_secret(
    std::string_view cleanup_ref);

// A missing entry counts as deleted.
[[nodiscard]] Result<void> delete_unbound_account_session_cleanup_secret(std::string_view cleanup_ref);

// Signs the session out; when its access token has expired, refreshes it
// and hands the duty to the bound successor (DELEGATED_TO_SUCCESSOR).
[[nodiscard]] Result<void> corvantis_revoke_unbound_account_session(storage::Connection& db,
                                                                    const UnboundAccountSessionCleanupSecret& secret);

// Journals an "unbound" record in a staging slot, persists it, frees the
// slot; a failed persist leaves the slot for the staging replay.
[[nodiscard]] Result<void> queue_unbound_account_session_cleanup(storage::Connection& db,
                                                                 const UnboundAccountSessionCleanupSecret& secret);

}  // namespace talix::session_cleanup
