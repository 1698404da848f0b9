#include "ruvek/migrations/account_binding.h"

#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "ondova/crypto/errors.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/migrations/ledger.h"
#include "ruvek/migrations/legacy_claim.h"
#include "ruvek/migrations/schema.h"
#include "ruvek/migrations/tables.h"
#include "storage/sqlite.h"

namespace talix::ruvek::migrations {
namespace {


struct SealedRow {
    std::string owner;
    std::string key;
    std::optional<std::string> stored;
};

Result<std::vector<SealedRow>> sealed_rows(storage::Connection& db, const SealedTable& table, bool only_sealed) {
    std::string sql = "SELECT owner_account_ref, " + std::string(table.key_column) + ", " +
                      std::string(table.sealed_column) + " FROM " + std::string(table.table);
    if (only_sealed) sql += " WHERE " + std::string(table.sealed_column) + " IS NOT NULL";
    return db.query_all(sql, [](const storage::Statement& s) {
        return SealedRow{s.column_text(0), s.column_text(1), s.column_optional_text(2)};
    });
}

// The rows a check walks: all of them, or (with a mark) the rows at the
// rowids the log numbered after the mark. A rowid moves only when the
// database is vacuumed, which changes the schema version and so sends the
// opening to the full check; a reused rowid holds a row whose own write is
// numbered too.
Result<std::vector<SealedRow>> checked_rows(storage::Connection& db, const SealedTable& table,
                                            SealedScope* scope) {
    std::vector<SealedRow> rows;
    if (!scope || !scope->changed_after) {
        rows = TRY(sealed_rows(db, table, false));
    } else {
        rows = TRY(db.query_all(
            "SELECT owner_account_ref, " + std::string(table.key_column) + ", " + std::string(table.sealed_column) +
                " FROM " + std::string(table.table) +
                " WHERE rowid IN (SELECT source_rowid FROM ruvek_sealed_changes WHERE source_table = ?1 AND seq > ?2)",
            [](const storage::Statement& s) {
                return SealedRow{s.column_text(0), s.column_text(1), s.column_optional_text(2)};
            },
            std::string(table.table), *scope->changed_after));
    }
    if (scope) scope->checked += static_cast<std::int64_t>(rows.size());
    return rows;
}

cipher::RuvekCipherContext context_of(const SealedTable& table, const SealedRow& row) {
    return cipher::RuvekCipherContext::make(row.owner, std::string(table.record_kind), row.key,
                                            std::string(table.field_name));
}

// Checks shared by both verifications: owner, presence, envelope.
Result<cipher::RuvekSealedField> structural_check(const SealedTable& table, const SealedRow& row) {
    const std::string where = std::string(table.table) + ":" + row.key;
    if (!accounts::ref::validate_account_ref(row.owner)) return fail("Ruvek v4 row has invalid owner: " + where);
    if (!row.stored) return fail("Ruvek v4 row has no protected representation: " + where);
    auto envelope = cipher::read_sealed_field(*row.stored);
    if (!envelope) return fail("Ruvek v4 row has invalid sealed data: " + where);
    return std::move(*envelope);
}

// Version 4 is recorded: set the claim up again and check the database.
Result<void> verify_recorded(storage::Connection& db, ondova::crypto::ContinuityKeyStore& keys, bool account_bound,
                             bool earlier_text, SealedScope* scope) {
    TRY(initialize_legacy_account_claim_state(db, PriorTablesOwned::unknown, earlier_text));
    auto state = db.query_one(
        "SELECT COUNT(*) FROM ruvek_account_crypto_binding_state WHERE id = 'default' AND migration_version = 4"
        " AND phase = 'complete'",
        [](const storage::Statement& s) { return s.column_int64(0); });
    if (!state) return failure("Unable to verify Ruvek crypto binding state: ", state.error());
    if (state->value_or(0) != 1) return fail("Ruvek account-bound crypto migration state is incomplete");
    if (TRY(legacy_claim_is_importing(db))) return verify_legacy_claim_staging_owners(db);
    if (account_bound) return verify_account_bound_crypto_v4(db, keys, scope);
    return verify_account_owned_rows_v4(db, scope);
}

Result<void> write_quarantine(storage::Connection& db, bool owned) {
    for (const SealedTable& table : SEALED_TABLES) {
        const std::string staging = std::string(table.table) + "_legacy_v4";
        const std::string key(table.key_column);
        std::string sql;
        if (!owned) {
            sql = "INSERT OR IGNORE INTO ruvek_account_quarantine (source_table, source_key, reason, quarantined_at)"
                  " SELECT '" + std::string(table.table) + "', CAST(" + key +
                  " AS TEXT), 'legacy_owner_pending_authentication', " + SQL_NOW + " FROM " + staging;
        } else {
            sql = "INSERT OR IGNORE INTO ruvek_account_quarantine (source_table, source_key, reason, quarantined_at)"
                  " SELECT '" + std::string(table.table) + "', COALESCE(NULLIF(s.owner_account_ref, ''), '[unowned]')"
                  " || ':' || CAST(s." + key + " AS TEXT), CASE WHEN s.owner_account_ref IS NULL OR"
                  " s.owner_account_ref = '' THEN 'legacy_owner_missing' ELSE 'owner_or_relationship_invalid' END, " +
                  SQL_NOW + " FROM " + staging + " s WHERE NOT EXISTS (SELECT 1 FROM " + std::string(table.table) +
                  " n WHERE n.owner_account_ref = s.owner_account_ref AND n." + key + " = s." + key + ")";
        }
        TRY(db.exec(sql));
    }
    struct Other {
        std::string_view table, key, owned_reason;
    };
    constexpr Other OTHERS[] = {
        {"ruvek_runtime_settings", "id", "owner_invalid"},
        {"ruvek_tool_permissions", "tool_id", "owner_invalid"},
        {"ruvek_request_id_reconciliations", "duplicate_message_id", "owner_or_relationship_invalid"},
        {"ruvek_provider_history_repairs", "tool_message_id", "owner_or_relationship_invalid"},
    };
    std::string batch;
    for (const Other& other : OTHERS) {
        const std::string table(other.table), key(other.key), staging = table + "_legacy_v4";
        if (!owned) {
            batch += "INSERT OR IGNORE INTO ruvek_account_quarantine (source_table, source_key, reason, quarantined_at)"
                     " SELECT '" + table + "', CAST(" + key + " AS TEXT), 'legacy_owner_pending_authentication', " +
                     SQL_NOW + " FROM " + staging + ";";
        } else {
            batch += "INSERT OR IGNORE INTO ruvek_account_quarantine (source_table, source_key, reason, quarantined_at)"
                     " SELECT '" + table + "', COALESCE(NULLIF(s.owner_account_ref, ''), '[unowned]') || ':' ||"
                     " CAST(s." + key + " AS TEXT), '" + std::string(other.owned_reason) + "', " + SQL_NOW + " FROM " +
                     staging + " s WHERE NOT EXISTS (SELECT 1 FROM " + table +
                     " n WHERE n.owner_account_ref = s.owner_account_ref AND n." + key + " = s." + key + ");";
        }
    }
    return db.exec(batch);
}

Result<bool> earlier_tables_all_owned(storage::Connection& db) {
    for (const ClaimTable& table : CLAIM_TABLES) {
        auto has = column_exists(db, table.table, "owner_account_ref");
        if (!has || !*has) return false;
    }
    return true;
}

Result<void> migrate_in_transaction(storage::Connection& db, ondova::crypto::ContinuityKeyStore& keys, bool owned,
                                    const std::string& checksum) {
    if (auto applied = db.exec(schema_text(4)); !applied) {
        return failure("Unable to apply Ruvek migration 4: ", applied.error());
    }
    TALIX_FAILPOINT("ruvek_migrations.v4_tables_rebuilt");
    if (owned) {
        TRY(copy_legitimately_owned_v4_rows(db));
    }
    TRY(write_quarantine(db, owned));
    const std::int64_t resealed = TRY(reseal_account_bound_crypto_v4(db, keys));
    TALIX_FAILPOINT("ruvek_migrations.v4_resealed");
    TRY(verify_account_bound_crypto_v4(db, keys));
    auto quarantined = db.query_one("SELECT COUNT(*) FROM ruvek_account_quarantine",
                                    [](const storage::Statement& s) { return s.column_int64(0); });
    if (!quarantined) return Error(quarantined.error());
    auto state = db.execute(
        "INSERT INTO ruvek_account_crypto_binding_state (id, migration_version, phase, resealed_field_count,"
        " quarantined_row_count, updated_at) VALUES ('default', 4, 'complete', ?1, ?2, " + SQL_NOW + ")",
        resealed, quarantined->value_or(0));
    if (!state) return failure("Unable to record Ruvek crypto binding state: ", state.error());
    auto recorded = db.execute(
        "INSERT INTO ruvek_schema_migrations (version, checksum, applied_at) VALUES (4, ?1, " + SQL_NOW + ")",
        checksum);
    if (!recorded) return failure("Unable to record Ruvek migration 4: ", recorded.error());
    // The claim is set up in the same transaction: a second process that
    // waited for the write lock must find it with the status measured here,
    // not set it up itself without knowing whether the earlier tables had
    // owners.
    return initialize_legacy_account_claim_state(db, owned ? PriorTablesOwned::all : PriorTablesOwned::none, false);
}

}  // namespace

Result<std::int64_t> reseal_account_bound_crypto_v4(storage::Connection& db,
                                                    ondova::crypto::ContinuityKeyStore& keys) {
    std::int64_t resealed = 0;
    for (const SealedTable& table : SEALED_TABLES) {
        const auto rows = TRY(sealed_rows(db, table, true));
        const std::string update = "UPDATE " + std::string(table.table) + " SET " + std::string(table.sealed_column) +
                                   " = ?1 WHERE owner_account_ref = ?2 AND " + std::string(table.key_column) + " = ?3";
        for (const SealedRow& row : rows) {
            const std::string bound =
                TRY(cipher::reseal_field_for_account_migration(db, keys, row.owner, context_of(table, row), *row.stored));
            if (bound == *row.stored) continue;
            TRY(db.execute(update, bound, row.owner, row.key));
            if (db.changes() != 1) return fail("Ruvek account-bound reseal lost its owned row");
            ++resealed;
        }
    }
    return resealed;
}

Result<void> verify_account_bound_crypto_v4(storage::Connection& db, ondova::crypto::ContinuityKeyStore& keys,
                                            SealedScope* scope) {
    for (const SealedTable& table : SEALED_TABLES) {
        const auto rows = TRY(checked_rows(db, table, scope));
        for (const SealedRow& row : rows) {
            const cipher::RuvekSealedField envelope = TRY(structural_check(table, row));
            const std::string where = std::string(table.table) + ":" + row.key;
            if (envelope.account_ref != row.owner || envelope.algorithm != cipher::SEALED_ALGORITHM_V3 ||
                !envelope.ciphertext.starts_with(ondova::crypto::FIELD_V3_PREFIX)) {
                return fail("Ruvek v4 row is not account-bound: " + where);
            }
            if (auto opened =
                    cipher::reseal_field_for_account_migration(db, keys, row.owner, context_of(table, row), *row.stored);
                !opened) {
                // A key the keyring cannot give is no proof against the row.
                const std::string code = ondova::crypto::diagnostic_code(opened.error());
                if (code == ondova::crypto::diagnostic_code(ondova::crypto::KEY_MISSING) ||
                    code == ondova::crypto::diagnostic_code(ondova::crypto::KEYRING_UNAVAILABLE))
                    return fail(std::move(opened).error());
                return fail("Ruvek v4 row failed authentication: " + where);
            }
        }
    }
    return {};
}

Result<void> verify_account_owned_rows_v4(storage::Connection& db, SealedScope* scope) {
    for (const SealedTable& table : SEALED_TABLES) {
        const auto rows = TRY(checked_rows(db, table, scope));
        for (const SealedRow& row : rows) {
            const cipher::RuvekSealedField envelope = TRY(structural_check(table, row));
            if (envelope.account_ref != row.owner) {
                return fail("Ruvek v4 row owner is unbound: " + std::string(table.table) + ":" + row.key);
            }
        }
    }
    return {};
}

Result<void> apply_account_bound_crypto_v4(storage::Connection& db, ondova::crypto::ContinuityKeyStore& keys,
                                           bool account_bound, SealedScope* scope) {
    const std::string checksum = sha256(schema_text(4));
    const auto accepted = [&](const std::string& stored) -> Result<bool> {
        if (stored == checksum) return false;
        if (stored == EARLIER_V4_CHECKSUM) return true;
        return fail("Ruvek migration checksum drift for version 4");
    };
    if (const auto stored = TRY(recorded_checksum(db, 4))) {
        return verify_recorded(db, keys, account_bound, TRY(accepted(*stored)), scope);
    }
    const bool owned = TRY(earlier_tables_all_owned(db));
    if (auto begun = db.exec("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;"); !begun) {
        roll_back(db);
        return failure("Unable to begin Ruvek migration 4: ", begun.error());
    }
    // Another connection may have applied version 4 while this one waited for
    // the write lock: then take the path of a later run.
    auto again = recorded_checksum(db, 4);
    if (!again) {
        roll_back(db);
        return Error(again.error());
    }
    if (*again) {
        roll_back(db);
        return verify_recorded(db, keys, account_bound, TRY(accepted(**again)), scope);
    }
    if (auto migrated = migrate_in_transaction(db, keys, owned, checksum); !migrated) {
        roll_back(db);
        return migrated;
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        roll_back(db);
        return failure("Unable to commit Ruvek migration 4: ", committed.error());
    }
    TALIX_FAILPOINT("ruvek_migrations.v4_committed");
    return {};
}

}  // namespace talix::ruvek::migrations
