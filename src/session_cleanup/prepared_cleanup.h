// Prepared cleanups: before an account change gives up the stored session it
// writes a 'prepared' status row and escrows the old access token and a full
// backup of the old session in the OS keyring; the change arms the cleanup
// in the transaction that publishes it, or cancels it when it fails. Callers
// hold the account authority transition lock; any thread, on a connection
// only that thread uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_session_secret.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::session_cleanup {

using accounts::session::AccountSessionSecret;

inline constexpr std::string_view CLEANUP_SECRET_SERVICE = "TALIX_OS_ACCOUNT_SESSION_CLEANUP";
inline constexpr std::string_view PREPARED_BACKUP_SERVICE = "TALIX_OS_ACCOUNT_SESSION_PREPARED";

inline constexpr std::string_view PREPARE_PERSISTENCE_FAILED = "account_session_cleanup_prepare_persistence_failed";
inline constexpr std::string_view PREPARE_CONFLICT = "account_session_cleanup_prepare_conflict";
inline constexpr std::string_view PREPARE_STORAGE_FAILED = "account_session_cleanup_prepare_storage_failed";
inline constexpr std::string_view ARM_PERSISTENCE_FAILED = "account_session_cleanup_arm_persistence_failed";
inline constexpr std::string_view PREPARE_NOT_FOUND = "account_session_cleanup_prepare_not_found";
inline constexpr std::string_view NOT_PREPARED = "account_session_cleanup_not_prepared";
inline constexpr std::string_view CANCEL_PERSISTENCE_FAILED = "account_session_cleanup_cancel_persistence_failed";
inline constexpr std::string_view SECURE_STORAGE_FAILED = "account_session_cleanup_secure_storage_failed";
inline constexpr std::string_view SECRET_DELETE_FAILED = "account_session_cleanup_secret_delete_failed";
inline constexpr std::string_view BACKUP_STORAGE_FAILED = "account_session_cleanup_backup_storage_failed";
inline constexpr std::string_view BACKUP_LOAD_FAILED = "account_session_cleanup_backup_load_failed";
inline constexpr std::string_view BACKUP_DELETE_FAILED = "account_session_cleanup_backup_delete_failed";

struct PreparedAccountSessionCleanup {
    std::string cleanup_ref;
    std::string reason;
    std::int64_t owner_account_id = 0;
    friend bool operator==(const PreparedAccountSessionCleanup&, const PreparedAccountSessionCleanup&) = default;
};

// Writes the 'prepared' row (committed), then escrow and backup; a failed
// keyring write undoes all three. A row of the same session that is still
// 'prepared' (a change that failed and could not cancel) is adopted rather
// than refused; any other existing row is PREPARE_CONFLICT.
[[nodiscard]] Result<PreparedAccountSessionCleanup> prepare_account_session_cleanup(
    storage::Connection& db, const AccountSessionSecret& session, std::string_view reason);

// 'prepared' to 'pending' inside the caller's transaction (opens none).
[[nodiscard]] Result<void> arm_prepared_account_session_cleanup(storage::Connection& db,
                                                                const PreparedAccountSessionCleanup& prepared);

// Removes escrow, backup and the still-'prepared' row, in that order.
[[nodiscard]] Result<void> cancel_prepared_account_session_cleanup(storage::Connection& db,
                                                                   const PreparedAccountSessionCleanup& prepared);

// Deletes the still-'prepared' row and writes the cancel receipt, in its own
// transaction.
[[nodiscard]] Result<void> delete_prepared_account_session_cleanup_row(storage::Connection& db,
                                                                       const PreparedAccountSessionCleanup& prepared);

[[nodiscard]] Result<void> store_account_session_cleanup_secret(std::string_view cleanup_ref,
                                                                std::string_view access_token);
// A missing entry counts as deleted.
[[nodiscard]] Result<void> delete_account_session_cleanup_secret(std::string_view cleanup_ref);

[[nodiscard]] Result<void> store_prepared_account_session_backup(std::string_view cleanup_ref,
                                                                 const AccountSessionSecret& session);
// Nothing when no backup exists.
[[nodiscard]] Result<std::optional<AccountSessionSecret>> load_prepared_account_session_backup(
    std::string_view cleanup_ref);
[[nodiscard]] Result<void> delete_prepared_account_session_backup(std::string_view cleanup_ref);

}  // namespace talix::session_cleanup
