// One attempt at one retryable status row: count the attempt, fetch and
// prove the escrowed secret, revoke unless the server side is settled,
// record each milestone, delete the escrow and the backup. Ordered so that a
// crash at any step leaves a row whose detail tells the next attempt what is
// missing. Runs on the retry worker with its connection; holds no lock, and
// makes its account-service calls outside any transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::session_cleanup {

inline constexpr std::string_view BACKUP_IDENTITY_MISMATCH = "account_session_cleanup_backup_identity_mismatch";
inline constexpr std::string_view RETRY_SECRET_UNAVAILABLE = "account_session_cleanup_retry_secret_unavailable";
inline constexpr std::string_view UNBOUND_RETRY_SECRET_UNAVAILABLE =
    "unbound_account_session_cleanup_retry_secret_unavailable";
inline constexpr std::string_view RETRY_SECRET_IDENTITY_MISMATCH =
    "account_session_cleanup_retry_secret_identity_mismatch";
inline constexpr std::string_view UNBOUND_RETRY_SECRET_IDENTITY_MISMATCH =
    "unbound_account_session_cleanup_retry_secret_identity_mismatch";
inline constexpr std::string_view SERVER_REVOCATION_FAILED_RETRY_QUEUED =
    "account_session_cleanup_server_revocation_failed_retry_queued";
inline constexpr std::string_view UNBOUND_SERVER_REVOCATION_FAILED_RETRY_QUEUED =
    "unbound_account_session_cleanup_server_revocation_failed_retry_queued";

struct BoundCleanupRow {
    std::int64_t owner_account_id = 0;
    std::string cleanup_ref;
    std::string reason;
    std::string detail;
};

struct UnboundCleanupRow {
    std::string cleanup_ref;
    std::string detail;
};

// Re-arms the row ('pending', attempt + 1, saturating) and writes the retry
// receipt, in one transaction; only from 'pending' or 'cleanup_failed'.
[[nodiscard]] Result<void> begin_account_session_cleanup_retry(storage::Connection& db, const BoundCleanupRow& row);

// One attempt; the problem text, if any.
std::optional<std::string> retry_account_session_cleanup_row(storage::Connection& db, const BoundCleanupRow& row);
std::optional<std::string> retry_unbound_account_session_cleanup_row(storage::Connection& db,
                                                                     const UnboundCleanupRow& row);

}  // namespace talix::session_cleanup
