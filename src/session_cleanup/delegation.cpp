#include "session_cleanup/delegation.h"

#include <string>
#include <utility>

#include "common/ids.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/outcomes.h"
#include "session_cleanup/prepared_cleanup.h"
#include "session_cleanup/staging_slots.h"
#include "storage/sqlite.h"

namespace talix::session_cleanup {
namespace {

using Outcome = AccountSessionCleanupStageOutcome;

Error persistence() { return fail(std::string(STATUS_PERSISTENCE_FAILED)); }

// Marks the predecessor delegated; true when it is marked (now or before).
Result<bool> mark_predecessor(storage::Connection& db, const AccountSessionCleanupDelegation& delegation,
                              std::int64_t account_id, std::string_view cleanup_ref, std::string& target,
                              std::string& predecessor_ref) {
    const std::string now = now_rfc3339();
    Result<void> updated;
    if (const auto* unbound = std::get_if<AccountSessionCleanupDelegation::Unbound>(&delegation.value)) {
        TRY(validate_unbound_account_session_cleanup_ref(unbound->cleanup_ref));
        predecessor_ref = unbound->cleanup_ref;
        target = std::string(UNBOUND_RECEIPT_TARGET);
        updated = db.execute(
            "UPDATE unbound_account_session_cleanup_status SET status = 'cleanup_failed', detail = ?2, "
            "updated_at = ?3 WHERE cleanup_ref = ?1 AND status IN ('pending', 'cleanup_failed')",
            unbound->cleanup_ref, DETAIL_DELEGATED, now);
        if (!updated) return fail(std::string(DELEGATION_PERSISTENCE_FAILED));
        if (db.changes() == 1) return true;
        auto marked = db.query_one(
            "SELECT count(*) FROM unbound_account_session_cleanup_status WHERE cleanup_ref = ?1 AND detail = ?2",
            [](const storage::Statement& row) { return row.column_int64(0); }, unbound->cleanup_ref,
            DETAIL_DELEGATED);
        return marked && *marked && **marked > 0;
    }
    const auto& bound = std::get<AccountSessionCleanupDelegation::Bound>(delegation.value);
    TRY(validate_account_session_cleanup_identity(bound.account_id, bound.cleanup_ref));
    if (bound.account_id == account_id && bound.cleanup_ref == cleanup_ref)
        return fail(std::string(DELEGATION_INVALID));
    predecessor_ref = bound.cleanup_ref;
    target = TRY(owner_reference(bound.account_id));
    updated = db.execute(
        "UPDATE account_session_cleanup_status SET status = 'cleanup_failed', detail = ?3, updated_at = ?4 "
        "WHERE owner_account_id = ?1 AND cleanup_ref = ?2 AND status IN ('pending', 'cleanup_failed')",
        bound.account_id, bound.cleanup_ref, DETAIL_DELEGATED, now);
    if (!updated) return fail(std::string(DELEGATION_PERSISTENCE_FAILED));
    if (db.changes() == 1) return true;
    auto marked = db.query_one(
        "SELECT count(*) FROM account_session_cleanup_status WHERE owner_account_id = ?1 AND cleanup_ref = ?2 "
        "AND detail = ?3",
        [](const storage::Statement& row) { return row.column_int64(0); }, bound.account_id, bound.cleanup_ref,
        DETAIL_DELEGATED);
    return marked && *marked && **marked > 0;
}

// After a staging error: the escrow (and backup) just written go again,
// except over a prepared cleanup of the same session, which owns the very
// same entries and still needs them.
void undo_escrow(std::string_view cleanup_ref, const Result<Outcome>& staged, bool with_backup) {
    if (staged.error() == NOT_ARMED) return;
    (void)delete_account_session_cleanup_secret(cleanup_ref);
    if (with_backup) (void)delete_prepared_account_session_backup(cleanup_ref);
}

// Persist steps 4 to 7, shared by the three persist operations.
Result<void> settle_persist(storage::Connection& db, std::int64_t account_id, const std::string& cleanup_ref,
                            std::string_view reason, const std::optional<AccountSessionCleanupDelegation>& delegation,
                            bool with_backup) {
    TALIX_CLEANUP_FAILPOINT("persist_escrow_written");
    auto staged = stage_account_session_cleanup_with_delegation(db, account_id, cleanup_ref, reason, delegation);
    if (!staged) {
        undo_escrow(cleanup_ref, staged, with_backup);
        return fail(staged.error());
    }
    if (*staged != Outcome::AlreadyCleaned) return {};
    if (delete_account_session_cleanup_secret(cleanup_ref)) {
        if (with_backup) return delete_prepared_account_session_backup(cleanup_ref);
        return {};
    }
    TRY(record_account_session_cleanup_outcome(db, account_id, cleanup_ref, STATUS_CLEANUP_FAILED,
                                               DETAIL_LOCAL_DELETE_FAILED));
    return fail(std::string(SECRET_DELETE_FAILED));
}

Result<void> persist_full(storage::Connection& db, const AccountSessionSecret& session, std::string_view reason,
                          const std::optional<AccountSessionCleanupDelegation>& delegation) {
    const std::string cleanup_ref = TRY(account_session_cleanup_ref(session.account_id, session.access_token.reveal()));
    TRY(store_account_session_cleanup_secret(cleanup_ref, session.access_token.reveal()));
    if (auto backup = store_prepared_account_session_backup(cleanup_ref, session); !backup) {
        (void)delete_account_session_cleanup_secret(cleanup_ref);
        return backup;
    }
    return settle_persist(db, session.account_id, cleanup_ref, reason, delegation, true);
}

Result<void> queue_full(storage::Connection& db, const AccountSessionSecret& session, std::string_view reason,
                        const std::optional<AccountSessionCleanupDelegation>& delegation) {
    const std::string cleanup_ref = TRY(account_session_cleanup_ref(session.account_id, session.access_token.reveal()));
    AccountSessionCleanupStagingRecord record{BoundFull{cleanup_ref, std::string(reason), session.clone(), delegation}};
    const std::uint32_t slot = TRY(reserve_account_session_cleanup_staging_slot(record, false));
    TALIX_CLEANUP_FAILPOINT("queue_slot_reserved");
    TRY(persist_full(db, session, reason, delegation));
    TALIX_CLEANUP_FAILPOINT("queue_persisted");
    (void)delete_account_session_cleanup_staging_slot(slot, record);
    return {};
}

}  // namespace

Result<AccountSessionCleanupStageOutcome> stage_account_session_cleanup_with_delegation(
    storage::Connection& db, std::int64_t account_id, std::string_view cleanup_ref, std::string_view reason,
    const std::optional<AccountSessionCleanupDelegation>& delegation) {
    TRY(validate_account_session_cleanup_identity(account_id, cleanup_ref));
    TRY(validate_account_session_cleanup_reason(reason));
    auto transaction = DeferredTransaction::begin(db);
    if (!transaction) return persistence();
    const std::string now = now_rfc3339();
    auto upserted = db.execute(
        "INSERT INTO account_session_cleanup_status (owner_account_id, cleanup_ref, status, reason, detail, "
        "attempt_count, updated_at) VALUES (?1, ?2, 'pending', ?3, ?4, 1, ?5) "
        "ON CONFLICT (owner_account_id, cleanup_ref) DO UPDATE SET status = 'pending', reason = excluded.reason, "
        "detail = excluded.detail, attempt_count = CASE WHEN attempt_count >= 9223372036854775807 "
        "THEN attempt_count ELSE attempt_count + 1 END, updated_at = excluded.updated_at "
        "WHERE status IN ('pending', 'cleanup_failed') AND detail NOT IN (?6, ?7, ?8)",
        account_id, cleanup_ref, reason, DETAIL_QUEUED, now, DETAIL_DELETE_PENDING, DETAIL_LOCAL_DELETE_FAILED,
        DETAIL_DELEGATED);
    if (!upserted) return persistence();
    Outcome outcome = Outcome::Queued;
    if (db.changes() == 1) {
        Receipt receipt{next_id("receipt"),
                        now_rfc3339(),
                        "Queue Account Session Revocation",
                        TRY(owner_reference(account_id)),
                        "pending",
                        receipt_proof({"cleanup_ref=" + std::string(cleanup_ref), "reason=" + std::string(reason)})};
        if (!insert_receipt(db, receipt)) return persistence();
    } else {
        auto row = db.query_one(
            "SELECT status, detail FROM account_session_cleanup_status WHERE owner_account_id = ?1 AND "
            "cleanup_ref = ?2",
            [](const storage::Statement& r) { return std::pair(r.column_text(0), r.column_text(1)); }, account_id,
            cleanup_ref);
        if (!row || !*row) return persistence();
        const auto& [status, detail] = **row;
        if (status == STATUS_CLEANED) outcome = Outcome::AlreadyCleaned;
        else if (is_server_settled_detail(detail)) outcome = Outcome::ServerSettled;
        else if (status == "prepared") return fail(std::string(NOT_ARMED));
        else return persistence();
    }
    if (delegation) {
        std::string target;
        std::string predecessor_ref;
        if (!TRY(mark_predecessor(db, *delegation, account_id, cleanup_ref, target, predecessor_ref)))
            return fail(std::string(DELEGATION_PREDECESSOR_MISSING));
        Receipt receipt{next_id("receipt"),
                        now_rfc3339(),
                        "Delegate Account Session Revocation",
                        std::move(target),
                        "delegated",
                        receipt_proof({"predecessor_ref=" + predecessor_ref,
                                       "successor_ref=" + std::string(cleanup_ref)})};
        if (!insert_receipt(db, receipt)) return fail(std::string(DELEGATION_PERSISTENCE_FAILED));
    }
    if (!transaction->commit()) return persistence();
    return outcome;
}

Result<void> persist_account_session_cleanup_without_revocation(storage::Connection& db,
                                                                const AccountSessionSecret& session,
                                                                std::string_view reason) {
    return persist_full(db, session, reason, std::nullopt);
}

Result<void> persist_account_session_successor_with_delegation(storage::Connection& db,
                                                               const AccountSessionSecret& session,
                                                               std::string_view reason,
                                                               const AccountSessionCleanupDelegation& delegation) {
    return persist_full(db, session, reason, delegation);
}

Result<void> persist_account_session_token_without_revocation(storage::Connection& db, std::int64_t account_id,
                                                              std::string_view access_token, std::string_view reason) {
    const std::string cleanup_ref = TRY(account_session_cleanup_ref(account_id, access_token));
    TRY(store_account_session_cleanup_secret(cleanup_ref, access_token));
    return settle_persist(db, account_id, cleanup_ref, reason, std::nullopt, false);
}

Result<void> queue_account_session_cleanup_without_revocation(storage::Connection& db,
                                                              const AccountSessionSecret& session) {
    return queue_full(db, session, REASON_POST_LOGIN_ABORT, std::nullopt);
}

Result<void> queue_account_session_successor_with_delegation(storage::Connection& db,
                                                             const AccountSessionSecret& session,
                                                             std::string_view reason,
                                                             const AccountSessionCleanupDelegation& delegation) {
    return queue_full(db, session, reason, delegation);
}

}  // namespace talix::session_cleanup
