#include "session_cleanup/outcomes.h"

#include <array>
#include <utility>

#include "common/ids.h"
#include "session_cleanup/cleanup_ref.h"
#include "storage/sqlite.h"

namespace talix::session_cleanup {
namespace {

constexpr std::array<std::string_view, 7> OUTCOME_DETAILS = {
    DETAIL_COMPLETE,           DETAIL_DELEGATED,         DETAIL_DELETE_PENDING,   DETAIL_LOCAL_DELETE_FAILED,
    DETAIL_FAILED,             DETAIL_SECRET_UNAVAILABLE, DETAIL_IDENTITY_MISMATCH,
};

bool is_outcome(std::string_view status, std::string_view detail) {
    if (status != STATUS_CLEANED && status != STATUS_CLEANUP_FAILED) return false;
    for (std::string_view known : OUTCOME_DETAILS)
        if (detail == known) return true;
    return false;
}

// The shared body of both operations once the inputs are checked.
Result<void> record(storage::Connection& db, std::string_view update_sql, bool bound, std::int64_t owner,
                    std::string_view cleanup_ref, std::string_view status, std::string_view detail,
                    std::string_view action, std::string target, std::string_view persistence_failed,
                    std::string_view not_staged) {
    const auto persistence = [&] { return fail(std::string(persistence_failed)); };
    auto transaction = DeferredTransaction::begin(db);
    if (!transaction) return persistence();
    auto statement = db.prepare(update_sql);
    if (!statement) return persistence();
    const std::string now = now_rfc3339();
    Result<void> bound_ok = bound ? statement->bind_all(status, detail, now, owner, cleanup_ref)
                                  : statement->bind_all(status, detail, now, cleanup_ref);
    if (!bound_ok || !statement->run()) return persistence();
    if (db.changes() != 1) return fail(std::string(not_staged));
    Receipt receipt{next_id("receipt"),
                    now_rfc3339(),
                    std::string(action),
                    std::move(target),
                    std::string(status),
                    receipt_proof({"cleanup_ref=" + std::string(cleanup_ref), "detail=" + std::string(detail)})};
    if (!insert_receipt(db, receipt)) return persistence();
    if (!transaction->commit()) return persistence();
    return {};
}

}  // namespace

Result<DeferredTransaction> DeferredTransaction::begin(storage::Connection& db) {
    TRY(db.exec("BEGIN"));
    return DeferredTransaction(db);
}

DeferredTransaction::DeferredTransaction(DeferredTransaction&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)) {}

DeferredTransaction::~DeferredTransaction() {
    if (m_db != nullptr && !m_db->is_autocommit()) (void)m_db->exec("ROLLBACK");
}

Result<void> DeferredTransaction::commit() {
    storage::Connection* db = std::exchange(m_db, nullptr);
    if (auto done = db->exec("COMMIT"); !done) {
        if (!db->is_autocommit()) (void)db->exec("ROLLBACK");
        return done;
    }
    return {};
}

Result<void> record_account_session_cleanup_outcome(storage::Connection& db, std::int64_t owner_account_id,
                                                    std::string_view cleanup_ref, std::string_view status,
                                                    std::string_view detail) {
    TRY(validate_account_session_cleanup_identity(owner_account_id, cleanup_ref));
    if (!is_outcome(status, detail)) return fail(std::string(OUTCOME_INVALID));
    // The owner reference cannot fail for a validated id; built up front so
    // the transaction holds only database work.
    std::string target = TRY(owner_reference(owner_account_id));
    return record(db,
                  "UPDATE account_session_cleanup_status SET status = ?1, detail = ?2, updated_at = ?3 "
                  "WHERE owner_account_id = ?4 AND cleanup_ref = ?5 AND status <> 'prepared'",
                  true, owner_account_id, cleanup_ref, status, detail, "Account Session Revocation",
                  std::move(target), STATUS_PERSISTENCE_FAILED, NOT_STAGED);
}

Result<void> record_unbound_account_session_cleanup_outcome(storage::Connection& db, std::string_view cleanup_ref,
                                                            std::string_view status, std::string_view detail) {
    TRY(validate_unbound_account_session_cleanup_ref(cleanup_ref));
    if (!is_outcome(status, detail)) return fail(std::string(UNBOUND_OUTCOME_INVALID));
    return record(db,
                  "UPDATE unbound_account_session_cleanup_status SET status = ?1, detail = ?2, updated_at = ?3 "
                  "WHERE cleanup_ref = ?4",
                  false, 0, cleanup_ref, status, detail, "Unbound Account Session Revocation",
                  std::string(UNBOUND_RECEIPT_TARGET), UNBOUND_STATUS_PERSISTENCE_FAILED, UNBOUND_NOT_STAGED);
}

}  // namespace talix::session_cleanup
