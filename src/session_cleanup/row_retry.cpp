#include "session_cleanup/row_retry.h"

#include <utility>

#include "accounts/service/corvantis_client.h"
#include "common/ids.h"
#include "keyring/credential_store.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/outcomes.h"
#include "session_cleanup/prepared_cleanup.h"
#include "session_cleanup/unbound_cleanup.h"
#include "storage/sqlite.h"

namespace talix::session_cleanup {
namespace {

namespace service = accounts::service;

std::optional<std::string> problem(std::string text) { return std::optional<std::string>(std::move(text)); }
std::optional<std::string> problem(std::string_view text) { return std::optional<std::string>(std::string(text)); }

struct Previous {
    bool settled = false;
    bool delegated = false;
};

Previous classify(std::string_view detail) {
    return {is_server_settled_detail(detail), detail == DETAIL_DELEGATED};
}

std::string_view label(bool delegated) { return delegated ? DETAIL_DELEGATED : DETAIL_COMPLETE; }

constexpr std::string_view SATURATING_RETRY =
    " SET status = 'pending', attempt_count = CASE WHEN attempt_count >= 9223372036854775807 THEN attempt_count "
    "ELSE attempt_count + 1 END, updated_at = ?1 ";

// The escrowed access token: a token, none, or a storage failure (the
// keyring's message is not kept).
enum class Escrow { token, missing, unavailable };
Escrow read_escrow(std::string_view cleanup_ref, SecretString& token) {
    if (!keyring::initialize()) return Escrow::unavailable;
    auto entry = keyring::linux::Entry::create(CLEANUP_SECRET_SERVICE, cleanup_ref);
    if (!entry) return Escrow::unavailable;
    auto read = entry->get_password();
    if (!read) return read.error().is_no_entry() ? Escrow::missing : Escrow::unavailable;
    token = std::move(*read);
    return Escrow::token;
}

// The revocation step of a bound row: nothing when revoked, or the error
// (DELEGATED_TO_SUCCESSOR when a refreshed successor took the duty over).
Result<void> revoke_bound(storage::Connection& db, const std::optional<AccountSessionSecret>& backup,
                          std::string_view reason, const SecretString& token) {
    const service::ServiceSettings settings = service::service_settings_from_environment();
    if (backup && backup->access_token.reveal() != token.reveal()) return fail(std::string(BACKUP_IDENTITY_MISMATCH));
    auto disposition = TRY(service::corvantis_logout_disposition(settings, token));
    if (std::holds_alternative<service::Revoked>(disposition)) return {};
    if (const auto* rejected = std::get_if<service::Rejected>(&disposition)) return fail(rejected->message);
    if (!backup) return fail(std::string(service::TOKEN_EXPIRED_BEFORE_SIGN_OUT));

    AccountSessionSecret successor = TRY(service::corvantis_refresh_account_session(settings, *backup));
    TALIX_CLEANUP_FAILPOINT("retry_refreshed");
    const std::string predecessor_ref = TRY(account_session_cleanup_ref(backup->account_id, token.reveal()));
    auto queued = queue_account_session_successor_with_delegation(
        db, successor, reason,
        AccountSessionCleanupDelegation{AccountSessionCleanupDelegation::Bound{backup->account_id, predecessor_ref}});
    ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(true);
    TRY(std::move(queued));
    (void)service::corvantis_logout(settings, successor.access_token);
    return fail(std::string(DELEGATED_TO_SUCCESSOR));
}

}  // namespace

Result<void> begin_account_session_cleanup_retry(storage::Connection& db, const BoundCleanupRow& row) {
    const auto persistence = [] { return fail(std::string(STATUS_PERSISTENCE_FAILED)); };
    std::string target = TRY(owner_reference(row.owner_account_id));
    auto transaction = DeferredTransaction::begin(db);
    if (!transaction) return persistence();
    std::string sql = "UPDATE account_session_cleanup_status";
    sql += SATURATING_RETRY;
    sql += "WHERE owner_account_id = ?2 AND cleanup_ref = ?3 AND status IN ('pending', 'cleanup_failed')";
    if (!db.execute(sql, now_rfc3339(), row.owner_account_id, row.cleanup_ref)) return persistence();
    if (db.changes() != 1) return fail(std::string(NOT_STAGED));
    Receipt receipt{next_id("receipt"), now_rfc3339(), "Retry Account Session Revocation", std::move(target),
                    "pending", receipt_proof({"cleanup_ref=" + row.cleanup_ref, "reason=" + row.reason})};
    if (!insert_receipt(db, receipt) || !transaction->commit()) return persistence();
    return {};
}

std::optional<std::string> retry_account_session_cleanup_row(storage::Connection& db, const BoundCleanupRow& row) {
    auto record = [&](std::string_view status, std::string_view detail) {
        return record_account_session_cleanup_outcome(db, row.owner_account_id, row.cleanup_ref, status, detail);
    };
    // A problem returned after a record: the record's own error wins.
    auto after = [&](std::string_view status, std::string_view detail, std::string_view text) {
        if (auto recorded = record(status, detail); !recorded) return problem(recorded.error());
        return problem(text);
    };

    auto backup = load_prepared_account_session_backup(row.cleanup_ref);
    if (!backup) return problem(backup.error());
    if (*backup) {
        auto computed = account_session_cleanup_ref(row.owner_account_id, (*backup)->access_token.reveal());
        if ((*backup)->account_id != row.owner_account_id || !computed || *computed != row.cleanup_ref)
            return problem(BACKUP_IDENTITY_MISMATCH);
    }
    if (auto valid = validate_account_session_cleanup_identity(row.owner_account_id, row.cleanup_ref); !valid)
        return problem(valid.error());
    if (auto valid = validate_account_session_cleanup_reason(row.reason); !valid) return problem(valid.error());
    if (auto begun = begin_account_session_cleanup_retry(db, row); !begun) return problem(begun.error());
    TALIX_CLEANUP_FAILPOINT("retry_begun");

    Previous previous = classify(row.detail);
    SecretString token;
    switch (read_escrow(row.cleanup_ref, token)) {
        case Escrow::unavailable:
            return after(STATUS_CLEANUP_FAILED, previous.settled ? std::string_view(row.detail) : DETAIL_SECRET_UNAVAILABLE,
                         RETRY_SECRET_UNAVAILABLE);
        case Escrow::missing:
            if (!previous.settled)
                return after(STATUS_CLEANUP_FAILED, DETAIL_SECRET_UNAVAILABLE, RETRY_SECRET_UNAVAILABLE);
            // An earlier attempt deleted the escrow but stopped before its
            // final record.
            if (auto recorded = record(STATUS_CLEANED, label(previous.delegated)); !recorded)
                return problem(recorded.error());
            if (auto deleted = delete_prepared_account_session_backup(row.cleanup_ref); !deleted)
                return problem(deleted.error());
            return std::nullopt;
        case Escrow::token: break;
    }
    auto computed = account_session_cleanup_ref(row.owner_account_id, token.reveal());
    if (!computed) return problem(computed.error());
    if (*computed != row.cleanup_ref)
        return after(STATUS_CLEANUP_FAILED, DETAIL_IDENTITY_MISMATCH, RETRY_SECRET_IDENTITY_MISMATCH);

    bool delegated = previous.delegated;
    if (!previous.settled) {
        auto revoked = revoke_bound(db, *backup, row.reason, token);
        TALIX_CLEANUP_FAILPOINT("retry_revoked");
        if (!revoked) {
            if (revoked.error() != DELEGATED_TO_SUCCESSOR)
                return after(STATUS_CLEANUP_FAILED, DETAIL_FAILED, SERVER_REVOCATION_FAILED_RETRY_QUEUED);
            delegated = true;
        }
    }
    if (!delegated) {
        if (auto recorded = record(STATUS_CLEANUP_FAILED, DETAIL_DELETE_PENDING); !recorded)
            return problem(recorded.error());
        TALIX_CLEANUP_FAILPOINT("retry_delete_pending_recorded");
    }
    if (!delete_account_session_cleanup_secret(row.cleanup_ref))
        return after(STATUS_CLEANUP_FAILED, delegated ? DETAIL_DELEGATED : DETAIL_LOCAL_DELETE_FAILED,
                     SECRET_DELETE_FAILED);
    TALIX_CLEANUP_FAILPOINT("retry_escrow_deleted");
    if (auto recorded = record(STATUS_CLEANED, label(delegated)); !recorded) return problem(recorded.error());
    if (auto deleted = delete_prepared_account_session_backup(row.cleanup_ref); !deleted)
        return problem(deleted.error());
    return std::nullopt;
}

std::optional<std::string> retry_unbound_account_session_cleanup_row(storage::Connection& db,
                                                                     const UnboundCleanupRow& row) {
    auto record = [&](std::string_view status, std::string_view detail) {
        return record_unbound_account_session_cleanup_outcome(db, row.cleanup_ref, status, detail);
    };
    auto after = [&](std::string_view status, std::string_view detail, std::string_view text) {
        if (auto recorded = record(status, detail); !recorded) return problem(recorded.error());
        return problem(text);
    };
    if (auto valid = validate_unbound_account_session_cleanup_ref(row.cleanup_ref); !valid)
        return problem(valid.error());
    std::string sql = "UPDATE unbound_account_session_cleanup_status";
    sql += SATURATING_RETRY;
    sql += "WHERE cleanup_ref = ?2 AND status IN ('pending', 'cleanup_failed')";
    if (!db.execute(sql, now_rfc3339(), row.cleanup_ref)) return problem(UNBOUND_STATUS_PERSISTENCE_FAILED);
    if (db.changes() != 1) return problem(UNBOUND_NOT_STAGED);

    Previous previous = classify(row.detail);
    auto secret = load_unbound_account_session_cleanup_secret(row.cleanup_ref);
    if (!secret)
        return after(STATUS_CLEANUP_FAILED, previous.settled ? std::string_view(row.detail) : DETAIL_SECRET_UNAVAILABLE,
                     UNBOUND_RETRY_SECRET_UNAVAILABLE);
    if (!*secret) {
        if (!previous.settled)
            return after(STATUS_CLEANUP_FAILED, DETAIL_SECRET_UNAVAILABLE, UNBOUND_RETRY_SECRET_UNAVAILABLE);
        if (auto recorded = record(STATUS_CLEANED, label(previous.delegated)); !recorded)
            return problem(recorded.error());
        return std::nullopt;
    }
    auto computed = unbound_account_session_cleanup_ref((*secret)->access_token.reveal());
    if (!computed) return problem(computed.error());
    if (*computed != row.cleanup_ref)
        return after(STATUS_CLEANUP_FAILED, DETAIL_IDENTITY_MISMATCH, UNBOUND_RETRY_SECRET_IDENTITY_MISMATCH);

    bool delegated = previous.delegated;
    if (!previous.settled) {
        auto revoked = corvantis_revoke_unbound_account_session(db, **secret);
        if (!revoked) {
            if (revoked.error() != DELEGATED_TO_SUCCESSOR)
                return after(STATUS_CLEANUP_FAILED, DETAIL_FAILED, UNBOUND_SERVER_REVOCATION_FAILED_RETRY_QUEUED);
            delegated = true;
        }
    }
    if (!delegated) {
        if (auto recorded = record(STATUS_CLEANUP_FAILED, DETAIL_DELETE_PENDING); !recorded)
            return problem(recorded.error());
    }
    if (!delete_unbound_account_session_cleanup_secret(row.cleanup_ref))
        return after(STATUS_CLEANUP_FAILED, delegated ? DETAIL_DELEGATED : DETAIL_LOCAL_DELETE_FAILED,
                     UNBOUND_SECRET_DELETE_FAILED);
    if (auto recorded = record(STATUS_CLEANED, label(delegated)); !recorded) return problem(recorded.error());
    return std::nullopt;
}

}  // namespace talix::session_cleanup
