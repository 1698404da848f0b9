#include "session_cleanup/unbound_cleanup.h"

#include <limits>
#include <string>
#include <utility>

#include "accounts/service/corvantis_client.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "keyring/credential_store.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/outcomes.h"
#include "session_cleanup/staging_slots.h"
#include "storage/sqlite.h"

namespace talix::session_cleanup {
namespace {

namespace service = accounts::service;
using Outcome = AccountSessionCleanupStageOutcome;

Result<keyring::linux::Entry> unbound_entry(std::string_view cleanup_ref, std::string_view code) {
    if (!keyring::initialize()) return fail(std::string(code));
    auto made = keyring::linux::Entry::create(UNBOUND_SECRET_SERVICE, cleanup_ref);
    if (!made) return fail(std::string(code));
    return std::move(*made);
}

// A positive signed 64-bit JSON integer at "/account/id".
std::optional<std::int64_t> bound_account_id(const json::Value& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto account = reply.find("account");
    if (account == reply.end() || !account->is_object()) return std::nullopt;
    auto id = account->find("id");
    if (id == account->end()) return std::nullopt;
    std::int64_t value = 0;
    if (id->is_number_unsigned()) {
        const auto u = id->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        value = static_cast<std::int64_t>(u);
    } else if (id->is_number_integer()) {
        value = id->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (value <= 0) return std::nullopt;
    return value;
}

// The tokens of a refresh reply that names no account: the service replaced
// the predecessor with a session that is just as unbound, so that session
// becomes an unbound cleanup of its own instead of being dropped.
void queue_unbound_successor(storage::Connection& db, const json::Value& reply) {
    auto access = required_string(reply, "access_token");
    if (!access) return;
    UnboundAccountSessionCleanupSecret successor{SecretString(std::move(*access)), std::nullopt};
    if (auto refresh = required_string(reply, "refresh_token")) successor.refresh_token = SecretString(std::move(*refresh));
    if (queue_unbound_account_session_cleanup(db, successor))
        ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(true);
}

}  // namespace

Result<void> persist_unbound_account_session_cleanup(storage::Connection& db,
                                                     const UnboundAccountSessionCleanupSecret& secret) {
    const std::string cleanup_ref = TRY(unbound_account_session_cleanup_ref(secret.access_token.reveal()));
    TRY(validate_unbound_account_session_cleanup_ref(cleanup_ref));
    {
        auto entry = TRY(unbound_entry(cleanup_ref, UNBOUND_SECURE_STORAGE_FAILED));
        auto text = unbound_secret_to_json(secret);
        if (!text || !entry.set_password(text->reveal())) return fail(std::string(UNBOUND_SECURE_STORAGE_FAILED));
    }
    TALIX_CLEANUP_FAILPOINT("unbound_escrow_written");
    auto staged = stage_unbound_account_session_cleanup(db, cleanup_ref);
    if (!staged) {
        (void)delete_unbound_account_session_cleanup_secret(cleanup_ref);
        return fail(staged.error());
    }
    if (*staged != Outcome::AlreadyCleaned) return {};
    if (delete_unbound_account_session_cleanup_secret(cleanup_ref)) return {};
    TRY(record_unbound_account_session_cleanup_outcome(db, cleanup_ref, STATUS_CLEANUP_FAILED,
                                                       DETAIL_LOCAL_DELETE_FAILED));
    return fail(std::string(UNBOUND_SECRET_DELETE_FAILED));
}

Result<AccountSessionCleanupStageOutcome> stage_unbound_account_session_cleanup(storage::Connection& db,
                                                                                std::string_view cleanup_ref) {
    const auto persistence = [] { return fail(std::string(UNBOUND_STATUS_PERSISTENCE_FAILED)); };
    auto transaction = DeferredTransaction::begin(db);
    if (!transaction) return persistence();
    const std::string now = now_rfc3339();
    if (!db.execute("INSERT INTO unbound_account_session_cleanup_status (cleanup_ref, status, detail, attempt_count, "
                    "updated_at) VALUES (?1, 'pending', ?2, 1, ?3) ON CONFLICT (cleanup_ref) DO UPDATE SET "
                    "status = 'pending', detail = excluded.detail, attempt_count = CASE WHEN attempt_count >= "
                    "9223372036854775807 THEN attempt_count ELSE attempt_count + 1 END, updated_at = "
                    "excluded.updated_at WHERE status IN ('pending', 'cleanup_failed') AND detail NOT IN (?4, ?5, ?6)",
                    cleanup_ref, DETAIL_QUEUED, now, DETAIL_DELETE_PENDING, DETAIL_LOCAL_DELETE_FAILED,
                    DETAIL_DELEGATED))
        return persistence();
    if (db.changes() == 1) {
        Receipt receipt{next_id("receipt"), now_rfc3339(), "Queue Unbound Account Session Revocation",
                        std::string(UNBOUND_RECEIPT_TARGET), "pending",
                        receipt_proof({"cleanup_ref=" + std::string(cleanup_ref)})};
        if (!insert_receipt(db, receipt) || !transaction->commit()) return persistence();
        return Outcome::Queued;
    }
    auto row = db.query_one(
        "SELECT status, detail FROM unbound_account_session_cleanup_status WHERE cleanup_ref = ?1",
        [](const storage::Statement& r) { return std::pair(r.column_text(0), r.column_text(1)); }, cleanup_ref);
    if (!row || !transaction->commit() || !*row) return persistence();
    if ((*row)->first == STATUS_CLEANED) return Outcome::AlreadyCleaned;
    if (is_server_settled_detail((*row)->second)) return Outcome::ServerSettled;
    return persistence();
}

Result<std::optional<UnboundAccountSessionCleanupSecret>> load_unbound_account_session_cleanup_secret(
    std::string_view cleanup_ref) {
    TRY(validate_unbound_account_session_cleanup_ref(cleanup_ref));
    auto entry = TRY(unbound_entry(cleanup_ref, UNBOUND_SECURE_STORAGE_FAILED));
    auto text = entry.get_password();
    if (!text) {
        if (text.error().is_no_entry()) return std::nullopt;
        return fail(std::string(UNBOUND_SECURE_STORAGE_FAILED));
    }
    auto secret = unbound_secret_from_json(text->reveal());
    if (!secret) return fail(std::string(UNBOUND_SECURE_STORAGE_FAILED));
    return std::optional<UnboundAccountSessionCleanupSecret>(std::move(*secret));
}

Result<void> delete_unbound_account_session_cleanup_secret(std::string_view cleanup_ref) {
    TRY(validate_unbound_account_session_cleanup_ref(cleanup_ref));
    auto entry = TRY(unbound_entry(cleanup_ref, UNBOUND_SECRET_DELETE_FAILED));
    if (auto removed = entry.delete_credential(); !removed && !removed.error().is_no_entry())
        return fail(std::string(UNBOUND_SECRET_DELETE_FAILED));
    return {};
}

Result<void> corvantis_revoke_unbound_account_session(storage::Connection& db,
                                                      const UnboundAccountSessionCleanupSecret& secret) {
    const service::ServiceSettings settings = service::service_settings_from_environment();
    auto disposition = TRY(service::corvantis_logout_disposition(settings, secret.access_token));
    if (std::holds_alternative<service::Revoked>(disposition)) return {};
    if (const auto* rejected = std::get_if<service::Rejected>(&disposition)) return fail(rejected->message);

    if (!secret.refresh_token || unicode::trim_whitespace(secret.refresh_token->reveal()).empty())
        return fail(std::string(UNBOUND_NO_REFRESH));
    TRY(service::corvantis_client(settings));
    json::Value reply = TRY(service::corvantis_refresh_unbound_reply(settings, *secret.refresh_token));
    const auto account_id = bound_account_id(reply);
    if (!account_id) {
        queue_unbound_successor(db, reply);
        return fail(std::string(REFRESH_NOT_BOUND));
    }
    std::string access = TRY(required_string(reply, "access_token"));
    AccountSessionSecret successor =
        TRY(accounts::session::account_session_from_login(reply, *account_id, SecretString(std::move(access))));
    const std::string predecessor_ref = TRY(unbound_account_session_cleanup_ref(secret.access_token.reveal()));
    auto queued = queue_account_session_successor_with_delegation(
        db, successor, REASON_POST_LOGIN_ABORT,
        AccountSessionCleanupDelegation{AccountSessionCleanupDelegation::Unbound{predecessor_ref}});
    ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED.store(true);
    TRY(std::move(queued));
    (void)service::corvantis_logout(settings, successor.access_token);
    return fail(std::string(DELEGATED_TO_SUCCESSOR));
}

Result<void> queue_unbound_account_session_cleanup(storage::Connection& db,
                                                   const UnboundAccountSessionCleanupSecret& secret) {
    const std::string cleanup_ref = TRY(unbound_account_session_cleanup_ref(secret.access_token.reveal()));
    AccountSessionCleanupStagingRecord record{Unbound{cleanup_ref, secret.clone()}};
    const std::uint32_t slot = TRY(reserve_account_session_cleanup_staging_slot(record, false));
    TRY(persist_unbound_account_session_cleanup(db, secret));
    (void)delete_account_session_cleanup_staging_slot(slot, record);
    return {};
}

}  // namespace talix::session_cleanup
