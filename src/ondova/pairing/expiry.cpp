#include "ondova/pairing/expiry.h"

#include <set>
#include <string>
#include <vector>

#include "common/ids.h"
#include "ondova/crypto/kept_keys.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/pairing/session.h"
#include "ondova/pairing/setup_code.h"
#include "storage/sqlite.h"

namespace talix::ondova::pairing {

namespace {

namespace authority = accounts::authority;

constexpr std::string_view SCRUB_LEGACY_SESSIONS =
    "UPDATE ondova_pairing_sessions SET "
    "status = CASE WHEN status IN ('ready_to_pair', 'pairing') THEN 'expired' ELSE status END, "
    "setup_code = '', token = '', nonce = '', updated_at = ?2 WHERE owner_account_ref = ?1";

Result<std::vector<std::string>> bootstrap_ids(storage::Connection& db, std::string_view sql,
                                               std::string_view owner_account_ref) {
    auto statement = TRY(db.prepare(sql));
    TRY(statement.bind(1, owner_account_ref));
    return statement.query_all([](const storage::Statement& row) { return row.column_text(0); });
}

}  // namespace

Result<void> expire_old_pairing_sessions_for_account(storage::Connection& db, std::string_view owner_account_ref) {
    const std::string now = now_rfc3339();
    TRY(db.execute("UPDATE ondova_pairing_bootstraps SET status = 'expired', updated_at = ?2 "
                   "WHERE owner_account_ref = ?1 AND status = 'pending' AND expires_at <= ?2",
                   owner_account_ref, now));
    TRY(db.execute(std::string(SCRUB_LEGACY_SESSIONS) +
                       " AND (setup_code <> '' OR token <> '' OR nonce <> '' OR status IN ('ready_to_pair', 'pairing'))",
                   owner_account_ref, now));
    const auto pending = TRY(bootstrap_ids(
        db, "SELECT id FROM ondova_pairing_bootstraps WHERE owner_account_ref = ?1 AND status = 'pending'",
        owner_account_ref));
    const std::set<std::string, std::less<>> keep(pending.begin(), pending.end());
    return ondova_setup_code_cache().with_locked(SETUP_CODE_CACHE_UNAVAILABLE, [&](SetupCodeMap& cache) {
        std::erase_if(cache, [&](const auto& entry) { return !keep.contains(entry.first); });
    });
}

Result<std::optional<json::Ordered>> load_latest_active_pairing_session(
    storage::Connection& db, const listener::OndovaPairingServerInfo& server) {
    const auto account = TRY(authority::current(db));
    if (!account) return std::optional<json::Ordered>();
    TRY(expire_old_pairing_sessions_for_account(db, account->owner_account_ref));
    auto statement = TRY(db.prepare(std::string("SELECT ") + std::string(BOOTSTRAP_COLUMNS) +
                                    " FROM ondova_pairing_bootstraps WHERE owner_account_ref = ?1 "
                                    "AND status = 'pending' ORDER BY updated_at DESC LIMIT 1"));
    TRY(statement.bind(1, account->owner_account_ref));
    auto found = TRY(statement.query_one(pairing_session_record_from_row));
    if (!found) return std::optional<json::Ordered>();
    const OndovaPairingSessionRecord record = std::move(*found);

    auto cached = TRY(ondova_setup_code_cache().with_locked(
        SETUP_CODE_CACHE_UNAVAILABLE, [&](SetupCodeMap& cache) -> std::optional<SecretString> {
            const auto entry = cache.find(record.id);
            if (entry == cache.end()) return std::nullopt;
            return entry->second.clone();
        }));
    if (!cached) {
        TRY(db.execute("UPDATE ondova_pairing_bootstraps SET status = 'expired', updated_at = ?3 "
                       "WHERE owner_account_ref = ?1 AND id = ?2 AND status = 'pending'",
                       record.owner_account_ref, record.id, now_rfc3339()));
        return std::optional<json::Ordered>();
    }
    if (sha256_hex(cached->reveal()) != record.setup_code_hash) return fail(std::string(SETUP_CODE_HASH_MISMATCH));
    identity::OsOndovaSigningKeyStore store;
    const auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, store));
    return std::optional<json::Ordered>(pairing_session_from_parts(
        record, cached->reveal(), installation, server, ondova_expires_at_epoch_ms(record.expires_at)));
}

void forget_phone_link_kept_keys() noexcept {
    crypto::KeptContinuityKeys::shared().drop_all();
    identity::forget_checked_identity_keys();
}

Result<void> retire_pairing_authority(storage::Connection& db, const authority::ActiveAccountAuthority& account) {
    // Whatever the retirement does next, nothing read for this account
    // stays kept.
    forget_phone_link_kept_keys();
    const auto active = TRY(authority::current(db));
    if (!active) return fail(std::string(authority::NO_ACTIVE_ACCOUNT));
    TRY(accounts::ref::validate_account_ref(account.owner_account_ref));
    if (account.owner_account_ref != active->owner_account_ref) return fail(std::string(authority::OTHER_ACCOUNT));

    std::vector<std::string> ids;
    {
        // Immediate, so a writer that got in between a read and the first
        // write cannot make the transaction fail with a busy error at once.
        auto transaction = storage::Transaction::begin(db);
        if (!transaction) return fail("Unable to begin pairing authority retirement: " + transaction.error());
        const std::string now = now_rfc3339();
        ids = TRY(bootstrap_ids(db, "SELECT id FROM ondova_pairing_bootstraps WHERE owner_account_ref = ?1",
                                account.owner_account_ref));
        TRY(db.execute("UPDATE ondova_pairing_bootstraps SET status = 'expired', updated_at = ?2 "
                       "WHERE owner_account_ref = ?1 AND status = 'pending'",
                       account.owner_account_ref, now));
        TRY(db.execute(SCRUB_LEGACY_SESSIONS, account.owner_account_ref, now));
        TRY(authority::assert_unchanged(db, account));
        if (auto committed = transaction->commit(); !committed)
            return fail("Unable to commit pairing authority retirement: " + committed.error());
    }
    return ondova_setup_code_cache().with_locked(SETUP_CODE_CACHE_UNAVAILABLE, [&](SetupCodeMap& cache) {
        for (const auto& id : ids) {
            if (const auto entry = cache.find(id); entry != cache.end()) cache.erase(entry);
        }
    });
}

Result<void> clear_pairing_setup_code_cache() {
    return ondova_setup_code_cache().with_locked(SETUP_CODE_CACHE_UNAVAILABLE,
                                                 [](SetupCodeMap& cache) { cache.clear(); });
}

}  // namespace talix::ondova::pairing
