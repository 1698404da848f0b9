#include "session_cleanup/reconcile.h"

#include <utility>

#include "accounts/account_state.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/retry_worker.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::session_cleanup {
namespace {

namespace session = accounts::session;

constexpr std::string_view DATABASE_UNAVAILABLE = "account_session_cleanup_reconcile_database_unavailable";
constexpr std::string_view AUTHORITY_FAILED = "account_session_cleanup_reconcile_authority_failed";
constexpr std::string_view SESSION_LOAD_FAILED = "account_session_cleanup_reconcile_session_load_failed";
constexpr std::string_view QUERY_FAILED = "account_session_cleanup_reconcile_query_failed";
constexpr std::string_view IDENTITY_INVALID = "account_session_cleanup_reconcile_identity_invalid";
constexpr std::string_view BACKUP_MISMATCH = "account_session_cleanup_reconcile_backup_mismatch";
constexpr std::string_view BACKUP_MISSING = "account_session_cleanup_reconcile_backup_missing";
constexpr std::string_view BACKUP_REPAIR_FAILED = "account_session_cleanup_reconcile_backup_repair_failed";
constexpr std::string_view AUTHORITY_CHANGED = "account_session_cleanup_reconcile_authority_changed";
constexpr std::string_view DISPLACED_QUEUE_FAILED = "account_session_cleanup_reconcile_displaced_queue_failed";
constexpr std::string_view ARM_FAILED = "account_session_cleanup_reconcile_arm_failed";
constexpr std::string_view RESTORE_FAILED = "account_session_cleanup_reconcile_session_restore_failed";
constexpr std::string_view CANCEL_FAILED = "account_session_cleanup_reconcile_cancel_failed";
constexpr std::string_view SIGNED_OUT_DELETE_FAILED =
    "account_session_cleanup_reconcile_signed_out_session_delete_failed";

struct Pass {
    storage::Connection& db;
    accounts::AccountState state;
    std::optional<AccountSessionSecret> stored;  // kept up to date as the pass goes
    std::vector<std::string> problems;

    void add(std::string_view code) { problems.emplace_back(code); }

    bool stored_matches(const PreparedAccountSessionCleanup& row) const {
        return stored && session_matches_cleanup_ref(*stored, row.cleanup_ref);
    }

    // A stored session other than the prepared one is queued for revocation.
    bool queue_displaced(const PreparedAccountSessionCleanup& row) {
        if (!stored || stored_matches(row)) return true;
        if (!queue_account_session_cleanup_without_revocation(db, *stored)) {
            add(DISPLACED_QUEUE_FAILED);
            return false;
        }
        return true;
    }

    // Case C: a superseded session while nobody is signed in.
    void complete(const PreparedAccountSessionCleanup& row, const std::optional<AccountSessionSecret>& backup) {
        if (backup) {
            if (backup->account_id != row.owner_account_id || !session_matches_cleanup_ref(*backup, row.cleanup_ref))
                return add(BACKUP_MISMATCH);
        } else if (stored_matches(row)) {
            if (!store_prepared_account_session_backup(row.cleanup_ref, *stored)) return add(BACKUP_REPAIR_FAILED);
        } else {
            return add(BACKUP_MISSING);
        }
        if (!queue_displaced(row)) return;
        if (!arm_prepared_account_session_cleanup(db, row)) return add(ARM_FAILED);
        TALIX_CLEANUP_FAILPOINT("reconcile_armed");
        if (stored) {
            if (!session::delete_account_session()) return add(SIGNED_OUT_DELETE_FAILED);
            stored.reset();
        }
    }

    // Case K: the change did not commit; the old session comes back.
    void restore(const PreparedAccountSessionCleanup& row, const std::optional<AccountSessionSecret>& backup) {
        std::optional<AccountSessionSecret> target;
        if (backup) {
            if (backup->account_id != row.owner_account_id || !session_matches_cleanup_ref(*backup, row.cleanup_ref))
                return add(BACKUP_MISMATCH);
            target = backup->clone();
        } else if (stored_matches(row)) {
            target = stored->clone();
        } else {
            return add(BACKUP_MISSING);
        }
        if (!queue_displaced(row)) return;
        if (!session::store_account_session(*target)) return add(RESTORE_FAILED);
        TALIX_CLEANUP_FAILPOINT("reconcile_restored");
        stored = std::move(target);
        if (!cancel_prepared_account_session_cleanup(db, row)) add(CANCEL_FAILED);
    }

    void handle(const PreparedAccountSessionCleanup& row) {
        if (!validate_account_session_cleanup_identity(row.owner_account_id, row.cleanup_ref) ||
            !validate_account_session_cleanup_reason(row.reason))
            return add(IDENTITY_INVALID);
        auto backup = load_prepared_account_session_backup(row.cleanup_ref);
        if (!backup) {
            problems.push_back(backup.error());
            return;
        }
        if (row.reason == REASON_SUPERSEDED && !state.signed_in) return complete(row, *backup);
        const bool restorable = row.reason == REASON_SIGN_OUT || row.reason == REASON_RECONNECT ||
                                row.reason == REASON_SUPERSEDED;
        if (restorable && state.signed_in && state.account_id && *state.account_id == row.owner_account_id)
            return restore(row, *backup);
        add(AUTHORITY_CHANGED);
    }

    // A stored session whose cleanup is already armed goes while signed out.
    void final_step() {
        if (state.signed_in || !stored) return;
        auto reference = account_session_cleanup_ref(stored->account_id, stored->access_token.reveal());
        if (!reference) return;
        auto armed = db.query_one(
            "SELECT count(*) FROM account_session_cleanup_status WHERE owner_account_id = ?1 AND cleanup_ref = ?2 "
            "AND status <> 'prepared'",
            [](const storage::Statement& r) { return r.column_int64(0); }, stored->account_id, *reference);
        if (!armed || !*armed || **armed == 0) return;
        if (!session::delete_account_session()) return add(SIGNED_OUT_DELETE_FAILED);
        stored.reset();
    }
};

}  // namespace

Result<std::vector<PreparedAccountSessionCleanup>> load_prepared_account_session_cleanup_page(
    storage::Connection& db, std::int64_t limit, const std::optional<std::string>& cursor) {
    return db.query_all(
        "SELECT owner_account_id, cleanup_ref, reason FROM account_session_cleanup_status WHERE status = 'prepared' "
        "AND (?2 IS NULL OR cleanup_ref > ?2) ORDER BY cleanup_ref ASC LIMIT ?1",
        [](const storage::Statement& r) {
            return PreparedAccountSessionCleanup{r.column_text(1), r.column_text(2), r.column_int64(0)};
        },
        limit, cursor);
}

std::vector<std::string> reconcile_prepared_account_session_cleanups(const std::filesystem::path& root) {
    auto db = workspace::open_database(root);
    if (!db) return {std::string(DATABASE_UNAVAILABLE)};
    auto state = accounts::load_account_state(*db);
    if (!state) return {std::string(AUTHORITY_FAILED)};
    auto stored = session::load_account_session_optional();
    if (!stored) return {std::string(SESSION_LOAD_FAILED)};
    Pass pass{*db, std::move(*state), std::move(*stored), {}};

    std::optional<std::string> cursor;
    while (true) {
        auto page = load_prepared_account_session_cleanup_page(*db, CLEANUP_PAGE_SIZE, cursor);
        if (!page) {
            pass.add(QUERY_FAILED);
            break;
        }
        if (page->empty()) break;
        cursor = page->back().cleanup_ref;
        for (const PreparedAccountSessionCleanup& row : *page) pass.handle(row);
    }
    pass.final_step();
    return std::move(pass.problems);
}

}  // namespace talix::session_cleanup
