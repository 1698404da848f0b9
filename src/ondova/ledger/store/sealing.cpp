#include "ondova/ledger/store/sealing.h"

#include "accounts/account_authority.h"
#include "ondova/crypto/field_cipher.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger::store {

crypto::ContinuityFieldBinding binding(std::string_view record_id, std::string_view entity_type,
                                       std::string_view field, std::optional<std::int64_t> revision,
                                       std::string_view account_ref, std::optional<std::string_view> device_id) {
    crypto::ContinuityFieldBinding out;
    out.revision = revision;
    out.entity_id = std::string(record_id);
    out.entity_type = std::string(entity_type);
    out.field = std::string(field);
    out.account_ref = std::string(account_ref);
    if (device_id) out.source_device_id = std::string(*device_id);
    return out;
}

Result<std::string> seal_text(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                              const crypto::ContinuityFieldBinding& binding, std::string_view text) {
    return crypto::protect_continuity_text_with_store(db, keys, binding, text);
}

Result<std::string> open_text(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                              const crypto::ContinuityFieldBinding& binding, std::string_view stored) {
    crypto::TalixSensitiveFieldCipher cipher(keys);
    return cipher.reveal_text(db, binding, stored);
}

Result<std::string> active_account_ref(storage::Connection& db) {
    auto authority = TRY(accounts::authority::active(db));
    return std::move(authority.owner_account_ref);
}

Result<std::string> require_active_account(storage::Connection& db, std::string_view reference) {
    std::string account = TRY(active_account_ref(db));
    TRY(accounts::ref::validate_account_ref(reference));
    if (reference != account) return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    return account;
}

Result<void> begin_immediate(storage::Connection& db, std::string_view begin_prefix) {
    auto begun = db.exec("BEGIN IMMEDIATE");
    if (!begun) return fail(std::string(begin_prefix) + begun.error());
    return {};
}

Result<void> commit_or_rollback(storage::Connection& db, std::string_view commit_prefix) {
    auto committed = db.exec("COMMIT");
    if (committed) return {};
    // A COMMIT that failed (SQLITE_BUSY on the WAL, a full disk) can leave
    // the transaction open; nothing of it may stay.
    if (!db.is_autocommit()) rollback_quietly(db);
    return fail(std::string(commit_prefix) + committed.error());
}

void rollback_quietly(storage::Connection& db) {
    if (!db.is_autocommit()) static_cast<void>(db.exec("ROLLBACK"));
}

namespace {
// One name serves every nesting depth: ROLLBACK TO and RELEASE act on the
// innermost savepoint of that name.
constexpr const char* BODY_SAVEPOINT = "talix_ledger_body";
}  // namespace

Result<BodyScope> begin_body_scope(storage::Connection& db, std::string_view begin_prefix) {
    if (db.is_autocommit()) {
        TRY(begin_immediate(db, begin_prefix));
        return BodyScope::transaction;
    }
    auto begun = db.exec(std::string("SAVEPOINT ") + BODY_SAVEPOINT);
    if (!begun) return fail(std::string(begin_prefix) + begun.error());
    return BodyScope::savepoint;
}

Result<void> end_body_scope(storage::Connection& db, BodyScope scope, std::string_view commit_prefix) {
    if (scope == BodyScope::transaction) return commit_or_rollback(db, commit_prefix);
    auto released = db.exec(std::string("RELEASE ") + BODY_SAVEPOINT);
    if (released) return {};
    abandon_body_scope(db, scope);
    return fail(std::string(commit_prefix) + released.error());
}

void abandon_body_scope(storage::Connection& db, BodyScope scope) {
    if (scope == BodyScope::transaction) {
        rollback_quietly(db);
        return;
    }
    // An error that made SQLite end the whole transaction took the savepoint
    // with it.
    if (!db.is_autocommit())
        static_cast<void>(db.exec(std::string("ROLLBACK TO ") + BODY_SAVEPOINT + "; RELEASE " + BODY_SAVEPOINT));
}

}  // namespace talix::ondova::ledger::store
