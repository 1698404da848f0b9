// Queuing a session for revocation by the retry worker without revoking it
// now (escrowed token, optional backup, a 'pending' status row and its
// receipt), and handing a predecessor's revocation to a refreshed successor.
// Keyring writes come before the database transaction and are undone when it
// fails. Any thread, on a connection only that thread uses; the persist
// operations take no lock (the staging replay calls them under its locks).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "accounts/account_session_secret.h"
#include "base/result.h"
#include "session_cleanup/staging_record.h"

namespace talix::storage {
class Connection;
}

namespace talix::session_cleanup {

inline constexpr std::string_view NOT_ARMED = "account_session_cleanup_not_armed";
inline constexpr std::string_view DELEGATION_PERSISTENCE_FAILED =
    "account_session_cleanup_delegation_persistence_failed";
inline constexpr std::string_view DELEGATION_INVALID = "account_session_cleanup_delegation_invalid";
inline constexpr std::string_view DELEGATION_PREDECESSOR_MISSING =
    "account_session_cleanup_delegation_predecessor_missing";
inline constexpr std::string_view DELEGATED_TO_SUCCESSOR = "account_session_cleanup_delegated_to_successor";

enum class AccountSessionCleanupStageOutcome { Queued, AlreadyCleaned, ServerSettled };

// The database step: the 'pending' row (inserted or re-queued) with its
// receipt and, with a delegation, the predecessor's mark and the delegation
// receipt, in one deferred transaction. Touches no keyring entry.
[[nodiscard]] Result<AccountSessionCleanupStageOutcome> stage_account_session_cleanup_with_delegation(
    storage::Connection& db, std::int64_t account_id, std::string_view cleanup_ref, std::string_view reason,
    const std::optional<AccountSessionCleanupDelegation>& delegation);

// Escrows the token and the whole session, then stages. Repeating it is safe.
[[nodiscard]] Result<void> persist_account_session_cleanup_without_revocation(storage::Connection& db,
                                                                              const AccountSessionSecret& session,
                                                                              std::string_view reason);
[[nodiscard]] Result<void> persist_account_session_successor_with_delegation(
    storage::Connection& db, const AccountSessionSecret& session, std::string_view reason,
    const AccountSessionCleanupDelegation& delegation);
// Escrows the token only (no backup), then stages.
[[nodiscard]] Result<void> persist_account_session_token_without_revocation(storage::Connection& db,
                                                                            std::int64_t account_id,
                                                                            std::string_view access_token,
                                                                            std::string_view reason);

// Journals a "bound_full" record in a staging slot, persists it (reason
// "post_login_abort"), then frees the slot. A failed persist leaves the slot
// for the staging replay.
[[nodiscard]] Result<void> queue_account_session_cleanup_without_revocation(storage::Connection& db,
                                                                            const AccountSessionSecret& session);
[[nodiscard]] Result<void> queue_account_session_successor_with_delegation(
    storage::Connection& db, const AccountSessionSecret& session, std::string_view reason,
    const AccountSessionCleanupDelegation& delegation);

}  // namespace talix::session_cleanup
