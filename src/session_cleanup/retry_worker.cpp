#include "session_cleanup/retry_worker.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/prepared_cleanup.h"
#include "session_cleanup/staging_replay.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::session_cleanup {
namespace {

std::atomic<bool> g_fail_thread_starts{false};

struct CleanedRow {
    std::int64_t owner_account_id = 0;
    std::string cleanup_ref;
};

// Each page is its own statement, finished before its rows are handled, so
// no read statement stays open during a row's network calls.
template <class Row, class Map>
Result<std::vector<Row>> load_page(storage::Connection& db, std::string_view sql, std::int64_t limit,
                                   const std::optional<std::string>& cursor, Map map) {
    return db.query_all(sql, map, limit, cursor);
}

void bound_loop(storage::Connection& db, std::vector<std::string>& problems) {
    std::optional<std::string> cursor;
    while (true) {
        auto page = load_retryable_account_session_cleanup_page(db, CLEANUP_PAGE_SIZE, cursor);
        if (!page) {
            problems.emplace_back(RETRY_QUERY_FAILED);
            return;
        }
        if (page->empty()) return;
        cursor = page->back().cleanup_ref;
        for (const BoundCleanupRow& row : *page)
            if (auto problem = retry_account_session_cleanup_row(db, row)) problems.push_back(std::move(*problem));
    }
}

void unbound_loop(storage::Connection& db, std::vector<std::string>& problems) {
    std::optional<std::string> cursor;
    while (true) {
        auto page = load_retryable_unbound_account_session_cleanup_page(db, CLEANUP_PAGE_SIZE, cursor);
        if (!page) {
            problems.emplace_back(UNBOUND_RETRY_QUERY_FAILED);
            return;
        }
        if (page->empty()) return;
        cursor = page->back().cleanup_ref;
        for (const UnboundCleanupRow& row : *page)
            if (auto problem = retry_unbound_account_session_cleanup_row(db, row))
                problems.push_back(std::move(*problem));
    }
}

void worker_body(const std::filesystem::path& root) {
    for (;;) {
        bool normal_end = false;
        try {
            (void)retry_pending_account_session_cleanups(root);
            normal_end = true;
        } catch (...) {
            // Nothing may escape a detached thread; the rows, their details
            // and the receipts are the trace of the pass.
        }
        // A request made during the pass gets the next pass on this thread,
        // without a moment in which the worker looks idle (neither running
        // nor requested): whoever waits for it to be idle, to move the
        // database, must not go on while a pass is still to come.
        if (normal_end && ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.exchange(false)) continue;
        ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.store(false);
        // A request made since the exchange found the worker running and
        // left the pass to it.
        if (!normal_end || !ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.load()) return;
        bool idle = false;
        if (!ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.compare_exchange_strong(idle, true)) return;
        ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(false);
    }
}

}  // namespace

Result<std::vector<BoundCleanupRow>> load_retryable_account_session_cleanup_page(
    storage::Connection& db, std::int64_t limit, const std::optional<std::string>& cursor) {
    return load_page<BoundCleanupRow>(
        db,
        "SELECT owner_account_id, cleanup_ref, reason, detail FROM account_session_cleanup_status "
        "WHERE status IN ('pending', 'cleanup_failed') AND (?2 IS NULL OR cleanup_ref > ?2) "
        "ORDER BY cleanup_ref ASC LIMIT ?1",
        limit, cursor, [](const storage::Statement& r) {
            return BoundCleanupRow{r.column_int64(0), r.column_text(1), r.column_text(2), r.column_text(3)};
        });
}

Result<std::vector<UnboundCleanupRow>> load_retryable_unbound_account_session_cleanup_page(
    storage::Connection& db, std::int64_t limit, const std::optional<std::string>& cursor) {
    return load_page<UnboundCleanupRow>(
        db,
        "SELECT cleanup_ref, detail FROM unbound_account_session_cleanup_status "
        "WHERE status IN ('pending', 'cleanup_failed') AND (?2 IS NULL OR cleanup_ref > ?2) "
        "ORDER BY cleanup_ref ASC LIMIT ?1",
        limit, cursor, [](const storage::Statement& r) { return UnboundCleanupRow{r.column_text(0), r.column_text(1)}; });
}

std::vector<std::string> cleanup_completed_account_session_backups(storage::Connection& db) {
    std::vector<std::string> problems;
    std::optional<std::string> cursor;
    while (true) {
        auto page = load_page<CleanedRow>(
            db,
            "SELECT owner_account_id, cleanup_ref FROM account_session_cleanup_status WHERE status = 'cleaned' "
            "AND (?2 IS NULL OR cleanup_ref > ?2) ORDER BY cleanup_ref ASC LIMIT ?1",
            CLEANUP_PAGE_SIZE, cursor,
            [](const storage::Statement& r) { return CleanedRow{r.column_int64(0), r.column_text(1)}; });
        if (!page) {
            problems.emplace_back(HOUSEKEEPING_QUERY_FAILED);
            break;
        }
        if (page->empty()) break;
        cursor = page->back().cleanup_ref;
        for (const CleanedRow& row : *page) {
            if (!validate_account_session_cleanup_identity(row.owner_account_id, row.cleanup_ref)) {
                problems.emplace_back(HOUSEKEEPING_IDENTITY_INVALID);
                continue;
            }
            record_cleanup_warning(problems, delete_prepared_account_session_backup(row.cleanup_ref));
        }
    }
    return problems;
}

std::vector<std::string> retry_pending_account_session_cleanups(const std::filesystem::path& root) {
    auto db = workspace::open_database(root);
    if (!db) return {std::string(RETRY_DATABASE_UNAVAILABLE)};
    std::vector<std::string> problems = replay_account_session_cleanup_staging(*db, root);
    bound_loop(*db, problems);
    unbound_loop(*db, problems);
    for (std::string& problem : cleanup_completed_account_session_backups(*db)) problems.push_back(std::move(problem));
    return problems;
}

Result<void> schedule_account_session_cleanup_retry(std::filesystem::path root) {
    ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(true);
    bool idle = false;
    if (!ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.compare_exchange_strong(idle, true)) return {};
    ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(false);
    try {
        if (g_fail_thread_starts.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // Detached: nobody joins the pass. Whatever it touches outlives the
        // process's exit sequence (the locks are never destroyed).
        start_named_thread(std::string(RETRY_THREAD_NAME),
                           [root = std::move(root)] { worker_body(root); })
            .detach();
    } catch (...) {
        ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING.store(false);
        ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(true);
        return fail(std::string(RETRY_WORKER_UNAVAILABLE));
    }
    return {};
}

namespace testing {
void fail_thread_starts(bool fail) { g_fail_thread_starts.store(fail); }
}  // namespace testing

}  // namespace talix::session_cleanup
