#include "session_cleanup/prepared_cleanup.h"

#include <utility>

#include "common/ids.h"
#include "keyring/credential_store.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/outcomes.h"
#include "storage/sqlite.h"

namespace talix::session_cleanup {
namespace {

Result<keyring::linux::Entry> entry(std::string_view service, std::string_view user, std::string_view code) {
    if (!keyring::initialize()) return fail(std::string(code));
    auto made = keyring::linux::Entry::create(service, user);
    if (!made) return fail(std::string(code));
    return std::move(*made);
}

Result<void> delete_entry(std::string_view service, std::string_view user, std::string_view code) {
    auto found = TRY(entry(service, user, code));
    if (auto removed = found.delete_credential(); !removed && !removed.error().is_no_entry())
        return fail(std::string(code));
    return {};
}

Result<void> write_receipt(storage::Connection& db, const PreparedAccountSessionCleanup& prepared,
                           std::string_view action, std::string_view result, std::string_view code) {
    std::string target = TRY(owner_reference(prepared.owner_account_id));
    Receipt receipt{next_id("receipt"), now_rfc3339(), std::string(action), std::move(target), std::string(result),
                    receipt_proof({"cleanup_ref=" + prepared.cleanup_ref, "reason=" + prepared.reason})};
    if (!insert_receipt(db, receipt)) return fail(std::string(code));
    return {};
}

// The status of the row, or none.
Result<std::optional<std::string>> row_status(storage::Connection& db, const PreparedAccountSessionCleanup& prepared) {
    return db.query_one(
        "SELECT status FROM account_session_cleanup_status WHERE owner_account_id = ?1 AND cleanup_ref = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, prepared.owner_account_id,
        prepared.cleanup_ref);
}

}  // namespace

Result<PreparedAccountSessionCleanup> prepare_account_session_cleanup(storage::Connection& db,
                                                                      const AccountSessionSecret& session,
                                                                      std::string_view reason) {
    TRY(validate_account_session_cleanup_reason(reason));
    PreparedAccountSessionCleanup prepared{
        TRY(account_session_cleanup_ref(session.account_id, session.access_token.reveal())), std::string(reason),
        session.account_id};
    TRY(validate_account_session_cleanup_identity(prepared.owner_account_id, prepared.cleanup_ref));
    TRY(validate_account_session_cleanup_reason(prepared.reason));

    bool adopted = false;
    {
        auto transaction = DeferredTransaction::begin(db);
        if (!transaction) return fail(std::string(PREPARE_PERSISTENCE_FAILED));
        auto inserted = db.execute(
            "INSERT INTO account_session_cleanup_status (owner_account_id, cleanup_ref, status, reason, detail, "
            "attempt_count, updated_at) VALUES (?1, ?2, 'prepared', ?3, ?4, 1, ?5)",
            prepared.owner_account_id, prepared.cleanup_ref, prepared.reason, DETAIL_PREPARED, now_rfc3339());
        if (!inserted) {
            // A row of this session left 'prepared' by a change that could
            // not cancel belongs to no running change (the caller holds the
            // transition lock): this change takes it over instead of being
            // blocked by it until the next start.
            auto adopted_row = db.execute(
                "UPDATE account_session_cleanup_status SET reason = ?3, updated_at = ?4 "
                "WHERE owner_account_id = ?1 AND cleanup_ref = ?2 AND status = 'prepared'",
                prepared.owner_account_id, prepared.cleanup_ref, prepared.reason, now_rfc3339());
            if (!adopted_row || db.changes() != 1) return fail(std::string(PREPARE_CONFLICT));
            adopted = true;
        }
        TRY(write_receipt(db, prepared, "Prepare Account Session Revocation", "prepared", PREPARE_PERSISTENCE_FAILED));
        if (!transaction->commit()) return fail(std::string(PREPARE_PERSISTENCE_FAILED));
    }
    TALIX_CLEANUP_FAILPOINT("prepare_row_committed");

    auto stored = store_account_session_cleanup_secret(prepared.cleanup_ref, session.access_token.reveal());
    if (stored) {
        TALIX_CLEANUP_FAILPOINT("prepare_secret_stored");
        stored = store_prepared_account_session_backup(prepared.cleanup_ref, session);
    }
    if (!stored) {
        // An adopted row keeps what it had: its escrow may be the one a
        // later settlement needs.
        if (!adopted) {
            (void)delete_account_session_cleanup_secret(prepared.cleanup_ref);
            (void)delete_prepared_account_session_backup(prepared.cleanup_ref);
            (void)delete_prepared_account_session_cleanup_row(db, prepared);
        }
        return fail(std::string(PREPARE_STORAGE_FAILED));
    }
    return prepared;
}

Result<void> arm_prepared_account_session_cleanup(storage::Connection& db,
                                                  const PreparedAccountSessionCleanup& prepared) {
    TRY(validate_account_session_cleanup_identity(prepared.owner_account_id, prepared.cleanup_ref));
    TRY(validate_account_session_cleanup_reason(prepared.reason));
    if (!db.execute("UPDATE account_session_cleanup_status SET status = 'pending', detail = ?3, updated_at = ?4 "
                    "WHERE owner_account_id = ?1 AND cleanup_ref = ?2 AND status = 'prepared'",
                    prepared.owner_account_id, prepared.cleanup_ref, DETAIL_QUEUED, now_rfc3339()))
        return fail(std::string(ARM_PERSISTENCE_FAILED));
    if (db.changes() != 1) return fail(std::string(PREPARE_NOT_FOUND));
    return write_receipt(db, prepared, "Arm Account Session Revocation", "pending", ARM_PERSISTENCE_FAILED);
}

Result<void> cancel_prepared_account_session_cleanup(storage::Connection& db,
                                                     const PreparedAccountSessionCleanup& prepared) {
    auto status = row_status(db, prepared);
    if (!status) return fail(std::string(CANCEL_PERSISTENCE_FAILED));
    if (!*status || **status != "prepared") return fail(std::string(NOT_PREPARED));
    TRY(delete_account_session_cleanup_secret(prepared.cleanup_ref));
    TALIX_CLEANUP_FAILPOINT("cancel_secret_deleted");
    TRY(delete_prepared_account_session_backup(prepared.cleanup_ref));
    TALIX_CLEANUP_FAILPOINT("cancel_backup_deleted");
    return delete_prepared_account_session_cleanup_row(db, prepared);
}

Result<void> delete_prepared_account_session_cleanup_row(storage::Connection& db,
                                                         const PreparedAccountSessionCleanup& prepared) {
    auto transaction = DeferredTransaction::begin(db);
    if (!transaction) return fail(std::string(CANCEL_PERSISTENCE_FAILED));
    if (!db.execute("DELETE FROM account_session_cleanup_status "
                    "WHERE owner_account_id = ?1 AND cleanup_ref = ?2 AND status = 'prepared'",
                    prepared.owner_account_id, prepared.cleanup_ref))
        return fail(std::string(CANCEL_PERSISTENCE_FAILED));
    if (db.changes() != 1) return fail(std::string(PREPARE_NOT_FOUND));
    TRY(write_receipt(db, prepared, "Cancel Prepared Account Session Revocation", "cancelled",
                      CANCEL_PERSISTENCE_FAILED));
    if (!transaction->commit()) return fail(std::string(CANCEL_PERSISTENCE_FAILED));
    return {};
}

Result<void> store_account_session_cleanup_secret(std::string_view cleanup_ref, std::string_view access_token) {
    auto found = TRY(entry(CLEANUP_SECRET_SERVICE, cleanup_ref, SECURE_STORAGE_FAILED));
    if (!found.set_password(access_token)) return fail(std::string(SECURE_STORAGE_FAILED));
    return {};
}

Result<void> delete_account_session_cleanup_secret(std::string_view cleanup_ref) {
    return delete_entry(CLEANUP_SECRET_SERVICE, cleanup_ref, SECRET_DELETE_FAILED);
}

Result<void> store_prepared_account_session_backup(std::string_view cleanup_ref, const AccountSessionSecret& session) {
    auto found = TRY(entry(PREPARED_BACKUP_SERVICE, cleanup_ref, BACKUP_STORAGE_FAILED));
    auto text = accounts::session::account_session_to_json(session);
    if (!text || !found.set_password(text->reveal())) return fail(std::string(BACKUP_STORAGE_FAILED));
    return {};
}

Result<std::optional<AccountSessionSecret>> load_prepared_account_session_backup(std::string_view cleanup_ref) {
    auto found = TRY(entry(PREPARED_BACKUP_SERVICE, cleanup_ref, BACKUP_LOAD_FAILED));
    auto text = found.get_password();
    if (!text) {
        if (text.error().is_no_entry()) return std::nullopt;
        return fail(std::string(BACKUP_LOAD_FAILED));
    }
    auto session = accounts::session::account_session_from_json(text->reveal());
    if (!session) return fail(std::string(BACKUP_LOAD_FAILED));
    return std::optional<AccountSessionSecret>(std::move(*session));
}

Result<void> delete_prepared_account_session_backup(std::string_view cleanup_ref) {
    return delete_entry(PREPARED_BACKUP_SERVICE, cleanup_ref, BACKUP_DELETE_FAILED);
}

}  // namespace talix::session_cleanup
