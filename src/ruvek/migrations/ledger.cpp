#include "ruvek/migrations/ledger.h"

#include <string>

#include "base/failpoint.h"
#include "crypto/sha256.h"
#include "ruvek/migrations/schema.h"
#include "storage/sqlite.h"

namespace talix::ruvek::migrations {
namespace {

std::string with_version(std::string_view prefix, int version) {
    return std::string(prefix) + std::to_string(version);
}

// Version 2 and 3: the legacy memory rows are kept in a staging table before
// version 2 drops their table, and duplicate request ids are set aside so
// version 2 can make request ids unique.
Result<void> prepare_version(storage::Connection& db, int version) {
    if (auto made = db.exec(LEGACY_MEMORY_STAGING_SQL); !made) {
        return failure("Unable to preserve legacy Ruvek memory staging: ", made.error());
    }
    if (version != 2) return {};
    if (TRY(table_exists(db, "ruvek_memory_documents"))) {
        auto copied = db.exec(
            "INSERT OR IGNORE INTO ruvek_legacy_memory_documents"
            " (document_id, title, scope, content, content_hash, source_ref, updated_at)"
            " SELECT document_id, title, scope, content, content_hash, source_ref, updated_at"
            " FROM ruvek_memory_documents");
        if (!copied) return failure("Unable to stage legacy Ruvek memory: ", copied.error());
    }
    const std::string reconcile =
        std::string(REQUEST_RECONCILIATIONS_SQL) +
        ";"
        "INSERT OR IGNORE INTO ruvek_request_id_reconciliations"
        " (original_request_id, canonical_message_id, duplicate_message_id, reconciled_at)"
        " SELECT m.request_id,"
        "  (SELECT c.message_id FROM ruvek_messages c WHERE c.request_id = m.request_id ORDER BY c.rowid LIMIT 1),"
        "  m.message_id, " +
        std::string(SQL_NOW_MS) +
        " FROM ruvek_messages m WHERE m.request_id IS NOT NULL"
        "  AND m.rowid > (SELECT MIN(f.rowid) FROM ruvek_messages f WHERE f.request_id = m.request_id);"
        "UPDATE ruvek_messages SET request_id = NULL"
        " WHERE message_id IN (SELECT duplicate_message_id FROM ruvek_request_id_reconciliations)";
    if (auto done = db.exec(reconcile); !done) {
        return failure("Unable to reconcile duplicate Ruvek request ids: ", done.error());
    }
    return {};
}

Result<void> apply_in_transaction(storage::Connection& db, int version, std::string_view schema,
                                  const std::string& checksum) {
    if (version == 2 || version == 3) TRY(prepare_version(db, version));
    if (auto applied = db.exec(schema); !applied) {
        return failure(with_version("Unable to apply Ruvek migration ", version) + ": ", applied.error());
    }
    TALIX_FAILPOINT("ruvek_migrations.step_applied");
    auto recorded = db.execute(
        "INSERT INTO ruvek_schema_migrations (version, checksum, applied_at)"
        " VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
        version, checksum);
    if (!recorded) return failure(with_version("Unable to record Ruvek migration ", version) + ": ", recorded.error());
    return {};
}

}  // namespace

std::string sha256(std::string_view text) { return talix::crypto::sha256_hex(text); }

Error failure(std::string_view prefix, const std::string& cause) { return fail(std::string(prefix) + cause); }

void roll_back(storage::Connection& db) {
    if (!db.is_autocommit()) static_cast<void>(db.exec("ROLLBACK"));
}

Result<void> ensure_ledger(storage::Connection& db) {
    auto made = db.exec(
        "CREATE TABLE IF NOT EXISTS ruvek_schema_migrations ("
        " version INTEGER PRIMARY KEY,"
        " checksum TEXT NOT NULL,"
        " applied_at TEXT NOT NULL)");
    if (!made) return failure("Unable to initialize Ruvek migration ledger: ", made.error());
    return {};
}

Result<std::optional<std::string>> recorded_checksum(storage::Connection& db, int version) {
    auto row = db.query_one("SELECT checksum FROM ruvek_schema_migrations WHERE version = ?1",
                            [](const storage::Statement& s) { return s.column_text(0); }, version);
    if (!row) return failure("Unable to read Ruvek migration ledger: ", row.error());
    return *row;
}

Result<void> apply_regular_migration(storage::Connection& db, int version, std::string_view schema) {
    const std::string checksum = sha256(schema);
    const auto drift = [&] { return fail(with_version("Ruvek migration checksum drift for version ", version)); };
    if (const auto stored = TRY(recorded_checksum(db, version))) {
        if (*stored != checksum) return drift();
        return {};
    }
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
        return failure(with_version("Unable to begin Ruvek migration ", version) + ": ", begun.error());
    }
    // Another connection may have recorded the version while this one waited
    // for the write lock; then the step is done (or drifted) after all.
    auto again = recorded_checksum(db, version);
    if (!again) {
        roll_back(db);
        return Error(again.error());
    }
    if (*again) {
        roll_back(db);
        if (**again != checksum) return drift();
        return {};
    }
    if (auto applied = apply_in_transaction(db, version, schema, checksum); !applied) {
        roll_back(db);
        return applied;
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        roll_back(db);
        return failure(with_version("Unable to commit Ruvek migration ", version) + ": ", committed.error());
    }
    TALIX_FAILPOINT("ruvek_migrations.step_committed");
    return {};
}

Result<bool> table_exists(storage::Connection& db, std::string_view table) {
    auto count = db.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                              [](const storage::Statement& s) { return s.column_int64(0); }, table);
    if (!count) return Error(count.error());
    return count->value_or(0) == 1;
}

Result<bool> column_exists(storage::Connection& db, std::string_view table, std::string_view column) {
    const std::string sql = "SELECT COUNT(*) FROM pragma_table_info('" + std::string(table) + "') WHERE name = ?1";
    auto count = db.query_one(sql, [](const storage::Statement& s) { return s.column_int64(0); }, column);
    if (!count) return Error(count.error());
    return count->value_or(0) == 1;
}

}  // namespace talix::ruvek::migrations
