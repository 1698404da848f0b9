// The cleanup retry worker: one pass replays the staging slots, retries
// every owed bound and unbound row in keyset pages of 8 and removes the
// prepared backups finished rows left behind; requests start the single
// detached thread "talix-account-session-cleanup" or make the running one
// do one more pass, lock-free, so no request is lost. Any thread may
// request; passes run only on the worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "session_cleanup/row_retry.h"

namespace talix::storage {
class Connection;
}

namespace talix::session_cleanup {

inline constexpr std::int64_t CLEANUP_PAGE_SIZE = 8;
inline constexpr std::string_view RETRY_THREAD_NAME = "talix-account-session-cleanup";

inline constexpr std::string_view RETRY_DATABASE_UNAVAILABLE = "account_session_cleanup_retry_database_unavailable";
inline constexpr std::string_view RETRY_QUERY_FAILED = "account_session_cleanup_retry_query_failed";
inline constexpr std::string_view UNBOUND_RETRY_QUERY_FAILED = "unbound_account_session_cleanup_retry_query_failed";
inline constexpr std::string_view HOUSEKEEPING_QUERY_FAILED = "account_session_cleanup_backup_housekeeping_query_failed";
inline constexpr std::string_view HOUSEKEEPING_IDENTITY_INVALID =
    "account_session_cleanup_backup_housekeeping_identity_invalid";
inline constexpr std::string_view RETRY_WORKER_UNAVAILABLE = "account_session_cleanup_retry_worker_unavailable";

// Pages of 'pending' or 'cleanup_failed' rows after `cursor`, by cleanup_ref.
[[nodiscard]] Result<std::vector<BoundCleanupRow>> load_retryable_account_session_cleanup_page(
    storage::Connection& db, std::int64_t limit, const std::optional<std::string>& cursor);
[[nodiscard]] Result<std::vector<UnboundCleanupRow>> load_retryable_unbound_account_session_cleanup_page(
    storage::Connection& db, std::int64_t limit, const std::optional<std::string>& cursor);

// Deletes the prepared backups of 'cleaned' rows; its own problems.
std::vector<std::string> cleanup_completed_account_session_backups(storage::Connection& db);

// One pass for the workspace at `root`; the problems found, in order.
std::vector<std::string> retry_pending_account_session_cleanups(const std::filesystem::path& root);

// Requests a pass and starts the worker thread when none runs. Fails with
// RETRY_WORKER_UNAVAILABLE when no thread can be started (the request stays
// owed). Never blocks.
[[nodiscard]] Result<void> schedule_account_session_cleanup_retry(std::filesystem::path root);

namespace testing {
// Makes the next thread starts fail, as the system would (tests only).
void fail_thread_starts(bool fail);
}  // namespace testing

}  // namespace talix::session_cleanup
