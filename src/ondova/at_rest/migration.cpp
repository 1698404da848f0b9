#include "ondova/at_rest/migration.h"

#include "ondova/at_rest/account_bound_migration.h"

#include <nlohmann/json.hpp>

#include "base/failpoint.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/at_rest/backfill.h"
#include "ondova/at_rest/internal.h"
#include "ondova/at_rest/verification.h"
#include "ondova/at_rest/verification_mark.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/operation_keys.h"
#include "storage/sqlite.h"

namespace talix::ondova::crypto {

namespace {

using namespace at_rest_detail;
using storage::Statement;

constexpr std::string_view STATE_TABLE = "ondova_continuity_crypto_migration_state";
constexpr std::string_view KEYS_TABLE = "ondova_continuity_crypto_keys";

// Records a failure best effort and hands back the sentence being reported.
Error recorded_failure(storage::Connection& db, std::string_view code, std::string sentence) {
    (void)record_continuity_crypto_migration_failure(db, code);
    return fail(std::move(sentence));
}
Error recorded_failure(storage::Connection& db, std::string sentence) {
    (void)record_continuity_crypto_migration_failure(db, sentence);
    return fail(std::move(sentence));
}

bool is_valid_code(std::string_view code) {
    constexpr std::string_view PREFIX = "continuity_crypto.";
    if (code.size() < PREFIX.size() || !code.starts_with(PREFIX)) return false;
    for (char c : code) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string code_of(std::string_view text) {
    const auto colon = text.find(':');
    const std::string_view code = colon == std::string_view::npos ? text : text.substr(0, colon);
    return is_valid_code(code) ? std::string(code) : "continuity_crypto.storage_unavailable";
}

// Creates a fresh random data key in the keyring and proves that it reads
// back unchanged; an entry that does not is removed again.
Result<ContinuityCryptoPreflight> create_preflight_key(storage::Connection& db, ContinuityKeyStore& store) {
    const std::string hex = talix::crypto::Uuid::random_v4().compact();
    ContinuityCryptoPreflight preflight;
    preflight.key_id = std::string(CONTINUITY_KEY_ID_PREFIX) + hex;
    preflight.keyring_account = std::string(CONTINUITY_KEYRING_ACCOUNT_PREFIX) + hex;

    SecretBuffer key(CONTINUITY_KEY_SIZE);
    talix::crypto::fill_random(key.mutable_bytes());
    if (auto stored = store.store(preflight.keyring_account, key); !stored)
        return recorded_failure(db, std::move(stored).error());

    auto loaded = store.load(preflight.keyring_account);
    if (!loaded) {
        (void)store.remove(preflight.keyring_account);
        return recorded_failure(db, std::move(loaded).error());
    }
    if (!loaded->has_value()) {
        (void)store.remove(preflight.keyring_account);
        return recorded_failure(db, std::string(KEY_MISSING));
    }
    const auto written = key.reveal();
    const auto read = (*loaded)->reveal();
    if (!std::equal(written.begin(), written.end(), read.begin(), read.end())) {
        (void)store.remove(preflight.keyring_account);
        return recorded_failure(db, std::string(KEYRING_UNAVAILABLE));
    }
    preflight.created = true;
    preflight.retained = false;
    return preflight;
}

// Executes one transaction-control statement; its SQLite text is dropped.
bool control(storage::Connection& db, std::string_view sql) { return db.exec(sql).has_value(); }

Result<void> run_staging(storage::Connection& db, ContinuityKeyStore& store, const migrations::Migration& entry,
                         const ContinuityCryptoPreflight& preflight) {
    if (!entry.sql.empty() && !db.exec(entry.sql)) return storage_error();
    for (const migrations::EnsureColumn& column : entry.ensure_columns) TRY(migrations::ensure_column(db, column));

    const auto active = TRY(active_key_id(db));
    if (active && *active != preflight.key_id) return key_missing_error();
    if (!active) {
        auto inserted = db.execute(
            "INSERT INTO ondova_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, "
            "status, created_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5)",
            preflight.key_id, CONTINUITY_KEYRING_SERVICE, preflight.keyring_account, CONTINUITY_KEY_ALGORITHM,
            now_rfc3339());
        if (!inserted) return storage_error();
        // A new active key: anything cached about this file is stale.
        invalidate_continuity_verification_cache_for(db);
    }
    TRY(record_continuity_crypto_migration_phase(db, store, "schema_staged"));
    TALIX_FAILPOINT("at_rest.schema_staged");
    TRY(backfill_continuity_plaintext_in_transaction_with_store(db, store));
    TRY(record_continuity_crypto_migration_phase(db, store, "backfilled"));
    TALIX_FAILPOINT("at_rest.backfilled");
    TRY(verify_continuity_crypto_storage(db, store));
    TRY(record_continuity_crypto_migration_phase(db, store, "verified"));
    TALIX_FAILPOINT("at_rest.verified");
    if (!control(db, "COMMIT")) return storage_error();
    return {};
}

Result<void> run_completion(storage::Connection& db, ContinuityKeyStore& store, std::string_view checksum) {
    TRY(verify_continuity_crypto_storage(db, store));
    if (!migrations::record_applied_version(db, migrations::AT_REST_CRYPTO_VERSION, checksum))
        return storage_error();
    TRY(record_continuity_crypto_migration_phase(db, store, "complete"));
    TALIX_FAILPOINT("at_rest.completion_recorded");
    if (!control(db, "COMMIT")) return storage_error();
    return {};
}

}  // namespace

nlohmann::json recovery_metadata() {
    return nlohmann::json{
        {"format", "talix-continuity-recovery.v1"},
        {"failClosed", true},
        {"keyMaterialExported", false},
        {"keyLossDiagnosticCode", "continuity_crypto.key_missing"},
        {"repair",
         {{"mode", "resume-v7"},
          {"requiresMatchingOsKeyringEntry", true},
          {"retrySupported", true},
          {"destructiveResetSupported", false}}},
        {"restore",
         {{"requiredArtifacts", nlohmann::json::array({"continuityDatabase", "matchingOsKeyringEntry"})},
          {"matchCredentialBy", "keyringAccountFingerprintSha256"},
          {"mustUseMatchingBackupSet", true}}},
    };
}

Result<nlohmann::json> export_metadata(storage::Connection& db) {
    nlohmann::json keys = nlohmann::json::array();
    if (TRY(table_exists(db, KEYS_TABLE))) {
        auto statement = db.prepare(
            "SELECT key_id, keyring_service, keyring_account, algorithm, status, created_at, retired_at FROM "
            "ondova_continuity_crypto_keys ORDER BY created_at, key_id");
        if (!statement) return storage_error();
        auto rows = statement->query_all([](const Statement& row) {
            const auto retired = row.column_optional_text(6);
            return nlohmann::json{
                {"keyId", row.column_text(0)},
                {"keyringService", row.column_text(1)},
                {"keyringAccountFingerprintSha256", talix::crypto::sha256_hex(row.column_text(2))},
                {"algorithm", row.column_text(3)},
                {"status", row.column_text(4)},
                {"createdAt", row.column_text(5)},
                {"retiredAt", retired ? nlohmann::json(*retired) : nlohmann::json(nullptr)},
            };
        });
        if (!rows) return storage_error();
        for (auto& key : *rows) keys.push_back(std::move(key));
    }
    return nlohmann::json{
        {"format", "talix-sensitive-field-metadata.v1"},
        {"containsKeyMaterial", false},
        {"containsKeyringAccountIdentifiers", false},
        {"ciphertextFormat", "talix-field:v3"},
        {"algorithm", "AES-256-GCM"},
        {"aadBindings",
         nlohmann::json::array({"accountRef", "scope", "recordId", "domain", "revision", "deviceId", "field"})},
        {"keys", std::move(keys)},
    };
}

Result<void> record_continuity_crypto_migration_phase(storage::Connection& db, ContinuityKeyStore& store,
                                                      std::string_view phase) {
    if (phase != "schema_staged" && phase != "backfilled" && phase != "verified" && phase != "sanitized" &&
        phase != "complete")
        return storage_error();
    const auto key_id = TRY(active_key_id(db));
    if (!key_id) return key_missing_error();

    nlohmann::json verification;
    std::int64_t protected_count = 0;
    std::int64_t plaintext_count = 0;
    if (phase == "schema_staged") {
        verification = nlohmann::json{{"activeKeyId", *key_id}, {"checkedAt", nullptr}, {"status", "pending"}};
    } else {
        const auto record = TRY(verify_continuity_crypto_storage(db, store));
        verification = verification_to_json(record);
        protected_count = static_cast<std::int64_t>(record.protected_field_count);
        plaintext_count = static_cast<std::int64_t>(record.plaintext_field_count);
    }
    const auto exported = TRY(export_metadata(db));
    const std::string verification_text = TRY(dump_json(verification));
    const std::string recovery_text = TRY(dump_json(recovery_metadata()));
    const std::string export_text = TRY(dump_json(exported));

    const std::string now = now_rfc3339();
    std::optional<std::string> completed_at;
    if (phase == "complete") completed_at = now;
    auto written = db.execute(
        "INSERT INTO ondova_continuity_crypto_migration_state (id, migration_version, phase, active_key_id, "
        "diagnostic_code, protected_field_count, plaintext_field_count, verification_json, recovery_json, "
        "export_json, started_at, updated_at, completed_at) VALUES ('default', 7, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?9, ?10) ON CONFLICT(id) DO UPDATE SET phase = excluded.phase, active_key_id = excluded.active_key_id, "
        "diagnostic_code = excluded.diagnostic_code, protected_field_count = excluded.protected_field_count, "
        "plaintext_field_count = excluded.plaintext_field_count, verification_json = excluded.verification_json, "
        "recovery_json = excluded.recovery_json, export_json = excluded.export_json, updated_at = "
        "excluded.updated_at, completed_at = excluded.completed_at",
        phase, *key_id, nullptr, protected_count, plaintext_count, verification_text, recovery_text, export_text,
        now, completed_at);
    if (!written) return storage_error();
    return {};
}

Result<void> record_continuity_crypto_migration_failure(storage::Connection& db, std::string_view text) {
    if (!TRY(table_exists(db, STATE_TABLE))) return {};

    struct Kept {
        std::int64_t protected_count = 0;
        std::int64_t plaintext_count = 0;
        std::string verification = "{}";
        std::string started_at;
    };
    auto existing = db.query_one(
        "SELECT protected_field_count, plaintext_field_count, verification_json, started_at FROM "
        "ondova_continuity_crypto_migration_state WHERE id = 'default'",
        [](const Statement& row) {
            return Kept{row.column_int64(0), row.column_int64(1), row.column_text(2), row.column_text(3)};
        });
    if (!existing) return storage_error();
    const Kept kept = existing->value_or(Kept{0, 0, "{}", now_rfc3339()});

    std::optional<std::string> key_id;
    if (auto active = active_key_id(db); active && active->has_value()) key_id = **active;

    const auto exported = TRY(export_metadata(db));
    const std::string recovery_text = TRY(dump_json(recovery_metadata()));
    const std::string export_text = TRY(dump_json(exported));

    auto written = db.execute(
        "INSERT INTO ondova_continuity_crypto_migration_state (id, migration_version, phase, active_key_id, "
        "diagnostic_code, protected_field_count, plaintext_field_count, verification_json, recovery_json, "
        "export_json, started_at, updated_at, completed_at) VALUES ('default', 7, 'repair_required', ?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, NULL) ON CONFLICT(id) DO UPDATE SET phase = excluded.phase, active_key_id = "
        "excluded.active_key_id, diagnostic_code = excluded.diagnostic_code, recovery_json = "
        "excluded.recovery_json, export_json = excluded.export_json, updated_at = excluded.updated_at, "
        "completed_at = NULL",
        key_id, code_of(text), kept.protected_count, kept.plaintext_count, kept.verification, recovery_text,
        export_text, kept.started_at, now_rfc3339());
    if (!written) return storage_error();
    return {};
}

Result<void> checkpoint_and_truncate_continuity_wal(storage::Connection& db) {
    auto busy = db.query_one("PRAGMA wal_checkpoint(TRUNCATE)", [](const Statement& row) { return row.column_int64(0); });
    if (!busy || !busy->has_value() || **busy != 0) return storage_error();
    return {};
}

Result<void> secure_rewrite_continuity_database(storage::Connection& db) {
    if (!db.exec("PRAGMA secure_delete = ON;")) return storage_error();
    auto secure = db.query_one("PRAGMA secure_delete", [](const Statement& row) { return row.column_int64(0); });
    if (!secure || !secure->has_value() || **secure != 1) return storage_error();
    if (!db.exec("VACUUM")) return storage_error();
    auto freelist = db.query_one("PRAGMA freelist_count", [](const Statement& row) { return row.column_int64(0); });
    if (!freelist || !freelist->has_value() || **freelist != 0) return storage_error();
    return {};
}

Result<ContinuityCryptoPreflight> preflight_continuity_crypto_migration(storage::Connection& db,
                                                                        ContinuityKeyStore& store) {
    auto keys_table = table_exists(db, KEYS_TABLE);
    if (!keys_table) return recorded_failure(db, std::move(keys_table).error());
    if (!*keys_table) return create_preflight_key(db, store);

    using KeyRow = std::pair<std::string, std::string>;
    auto active = db.query_one(
        "SELECT key_id, keyring_account FROM ondova_continuity_crypto_keys WHERE status = 'active'",
        [](const Statement& row) { return KeyRow{row.column_text(0), row.column_text(1)}; });
    if (!active) return recorded_failure(db, std::string(STORAGE_UNAVAILABLE));
    if (active->has_value()) {
        auto& [key_id, account] = **active;
        auto loaded = store.load(account);
        if (!loaded) return recorded_failure(db, std::move(loaded).error());
        if (!loaded->has_value()) return recorded_failure(db, std::string(KEY_MISSING));
        (*loaded)->clear();
        return ContinuityCryptoPreflight{key_id, account, false, true};
    }
    // No active key: values already sealed under a key the registry lost
    // must not end up next to a fresh key.
    auto legacy = has_protected_continuity(db);
    if (!legacy) return recorded_failure(db, std::move(legacy).error());
    if (*legacy) return recorded_failure(db, std::string(KEY_MISSING));
    return create_preflight_key(db, store);
}

void abort_continuity_crypto_preflight(ContinuityCryptoPreflight& preflight, ContinuityKeyStore& store) {
    if (!preflight.created || preflight.retained) return;
    (void)store.remove(preflight.keyring_account);
    preflight.created = false;
}

Result<void> run_continuity_crypto_migration(storage::Connection& db, ContinuityKeyStore& backing,
                                             const migrations::Migration& entry, std::string_view checksum) {
    // One run reads each data key from the keyring once (the preflight's
    // read-back is that read) and wipes it when the run ends.
    OperationKeyCache store(backing);
    ContinuityCryptoPreflight preflight = TRY(preflight_continuity_crypto_migration(db, store));
    TALIX_FAILPOINT("at_rest.preflight");

    // Staging: schema, key row, backfill and first verification in one
    // immediate transaction.
    if (!control(db, "BEGIN IMMEDIATE"))
        return recorded_failure(db, "continuity_crypto.migration_staging_begin_failed",
                                std::string(STORAGE_UNAVAILABLE));
    if (auto staged = run_staging(db, store, entry, preflight); !staged) {
        if (control(db, "ROLLBACK")) {
            abort_continuity_crypto_preflight(preflight, store);
        } else {
            preflight.retained = true;
        }
        return staged;
    }
    preflight.retained = true;
    TALIX_FAILPOINT("at_rest.staging_committed");

    // Rewrite: nothing of the plaintext may survive in freed pages or the log.
    if (!checkpoint_and_truncate_continuity_wal(db))
        return recorded_failure(db, "continuity_crypto.migration_checkpoint_failed", std::string(STORAGE_UNAVAILABLE));
    TALIX_FAILPOINT("at_rest.checkpointed");
    if (!secure_rewrite_continuity_database(db))
        return recorded_failure(db, "continuity_crypto.migration_vacuum_failed", std::string(STORAGE_UNAVAILABLE));
    if (!checkpoint_and_truncate_continuity_wal(db))
        return recorded_failure(db, "continuity_crypto.migration_final_checkpoint_failed",
                                std::string(STORAGE_UNAVAILABLE));
    TALIX_FAILPOINT("at_rest.rewritten");
    if (auto verified = verify_continuity_crypto_storage(db, store); !verified)
        return recorded_failure(db, std::move(verified).error());
    if (auto recorded = record_continuity_crypto_migration_phase(db, store, "sanitized"); !recorded)
        return recorded_failure(db, std::move(recorded).error());
    TALIX_FAILPOINT("at_rest.sanitized");

    // Completion: the ledger row of version 7 and the phase 'complete' together.
    if (!control(db, "BEGIN IMMEDIATE"))
        return recorded_failure(db, "continuity_crypto.migration_completion_begin_failed",
                                std::string(STORAGE_UNAVAILABLE));
    if (auto completed = run_completion(db, store, checksum); !completed) {
        (void)control(db, "ROLLBACK");
        return recorded_failure(db, "continuity_crypto.migration_completion_failed", std::move(completed).error());
    }
    TALIX_FAILPOINT("at_rest.completed");
    return {};
}

Result<void> verify_completed_continuity_crypto_migration(storage::Connection& db, ContinuityKeyStore& backing) {
    OperationKeyCache store(backing);
    const auto mode = TRY(account_binding_migration_recorded(db)) ? ContinuityVerificationMode::AccountBound
                                                                  : ContinuityVerificationMode::Unbound;
    // Every write of this function comes after the check's read snapshot
    // has ended.
    MarkedContinuityVerification check(db, store, mode);
    if (check.already_verified()) return {};

    const auto incomplete = [&]() -> Error {
        check.end_snapshot();
        (void)record_continuity_crypto_migration_failure(db, "continuity_crypto.migration_incomplete");
        invalidate_continuity_verification_cache_for(db);
        return fail(std::string(MIGRATION_INCOMPLETE));
    };
    auto state_table = table_exists(db, STATE_TABLE);
    if (!state_table) return fail(std::move(state_table).error());
    if (!*state_table) return incomplete();
    auto phase = db.query_one("SELECT phase FROM ondova_continuity_crypto_migration_state WHERE id = 'default'",
                              [](const Statement& row) { return row.column_text(0); });
    if (!phase) return storage_error();
    if (!phase->has_value() || (**phase != "complete" && **phase != "repair_required")) return incomplete();

    // A state in need of repair is verified in full, whatever a mark says.
    auto verified = check.verify(**phase == "complete");
    if (!verified) {
        (void)record_continuity_crypto_migration_failure(db, verified.error());
        invalidate_continuity_verification_cache_for(db);
        return fail(std::move(verified).error());
    }
    if (**phase == "repair_required") {
        // The state row changes here, and with it the key and what a mark
        // vouches for: the next check verifies once more and marks that.
        TRY(record_continuity_crypto_migration_phase(db, store, "complete"));
        return {};
    }
    check.record(*verified);
    return {};
}

bool record_continuity_mark_before_exit(storage::Connection& db, ContinuityKeyStore& backing,
                                        std::int64_t max_changes) {
    const auto count = [&](const std::string& sql) {
        auto n = db.query_one(sql, [](const Statement& row) { return row.column_int64(0); });
        return n && *n ? **n : std::int64_t{-1};
    };
    if (continuity_change_log_tracked(db) != true) return false;
    if (count("SELECT COUNT(*) FROM ondova_continuity_crypto_migration_state WHERE id = 'default' AND "
              "phase = 'complete'") != 1)
        return false;
    const bool held = held_continuity_mark(db).has_value();
    const std::int64_t changes = count(std::string("SELECT COUNT(*) FROM ") + std::string(CHANGE_LOG_TABLE));
    if (changes < 0 || changes > max_changes || (held && changes == 0)) return false;
    // A mark that no longer fits the storage (the session signed in, say)
    // makes this a full pass: only over as few rows.
    if (!held) {
        std::int64_t rows = 0;
        for (const std::string_view table : VERIFIED_TABLES) {
            const std::int64_t n = count("SELECT COUNT(*) FROM " + std::string(table));
            if (n < 0) return false;
            rows += n;
            if (rows > max_changes) return false;
        }
    }
    const auto bound = account_binding_migration_recorded(db);
    if (!bound) return false;
    OperationKeyCache store(backing);
    MarkedContinuityVerification check(
        db, store, *bound ? ContinuityVerificationMode::AccountBound : ContinuityVerificationMode::Unbound);
    if (check.already_verified()) return false;
    auto verified = check.verify(held);
    if (!verified) return false;
    check.record(*verified);
    return true;
}

}  // namespace talix::ondova::crypto

namespace talix::ondova::migrations {

ContinuityAtRestCryptoMigration::ContinuityAtRestCryptoMigration(crypto::ContinuityKeyStore& store) : m_store(store) {
    crypto::set_key_registered_observer(&crypto::invalidate_continuity_verification_cache_for);
}

namespace {

// Whether a failed check of completed storage leaves only the sealed values
// locked: their data key could not be loaded, or a stored value does not
// open (damaged, or sealed under another key) or is not sealed at all.
bool locks_only_sealed_values(std::string_view sentence) {
    const std::string code = crypto::diagnostic_code(sentence);
    return code == crypto::diagnostic_code(crypto::KEY_MISSING) ||
           code == crypto::diagnostic_code(crypto::KEYRING_UNAVAILABLE) ||
           code == crypto::diagnostic_code(crypto::AUTHENTICATION_FAILED) ||
           code == crypto::diagnostic_code(crypto::VERIFICATION_FAILED);
}

// Whether the account-bound step finished earlier (its state row complete),
// so that what failed now is only its verification.
bool account_binding_completed(storage::Connection& db) {
    auto rows = db.query_one(
        "SELECT COUNT(*) FROM ondova_account_crypto_binding_state WHERE id = 'default' AND migration_version = 9 "
        "AND phase = 'complete'",
        [](const storage::Statement& row) { return row.column_int64(0); });
    return rows && rows->value_or(0) == 1;
}

}  // namespace

Result<void> ContinuityAtRestCryptoMigration::verify_completed(storage::Connection& db) {
    auto verified = crypto::verify_completed_continuity_crypto_migration(db, m_store);
    if (verified || !m_tolerate_locked_sealed_values || !locks_only_sealed_values(verified.error())) return verified;
    m_locked_by = std::move(verified).error();
    return {};
}

Result<void> ContinuityAtRestCryptoMigration::migrate(storage::Connection& db, const Migration& entry,
                                                      std::string_view checksum) {
    return crypto::run_continuity_crypto_migration(db, m_store, entry, checksum);
}

Result<void> ContinuityAtRestCryptoMigration::apply_account_bound_crypto_v9(storage::Connection& db,
                                                                            const Migration& entry) {
    auto applied = migrations::apply_account_bound_crypto_v9(db, entry, m_store);
    if (applied || !m_tolerate_locked_sealed_values || !locks_only_sealed_values(applied.error()) ||
        !account_binding_completed(db))
        return applied;
    m_locked_by = std::move(applied).error();
    return {};
}

}  // namespace talix::ondova::migrations
