// Test fixture for the continuity migrations: a real workspace-style SQLite
// file (foreign keys, busy time-out, write-ahead log) in a private temporary
// folder, holding the core `account_state` table the schema reads, and a
// minimal at-rest crypto migration that does what any correct version 7 must.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::ondova::migrations::testing {

// The core account state table exactly as the workspace creates it.
inline constexpr const char* ACCOUNT_STATE_SQL =
    "CREATE TABLE IF NOT EXISTS account_state ("
    " id TEXT PRIMARY KEY,"
    " status TEXT NOT NULL,"
    " account_id INTEGER,"
    " email TEXT,"
    " display_name TEXT,"
    " access_source TEXT,"
    " session_credential_id TEXT,"
    " message TEXT NOT NULL,"
    " signed_in INTEGER NOT NULL,"
    " updated_at TEXT NOT NULL)";

// Stands in for the keyring-backed version 7: stages the entry's schema, an
// active data key row and the migration state in one transaction, then marks
// it complete and records the ledger row in a second one, as the real step
// does. It seals nothing, since the fixture's tables hold no plaintext that
// a test reads back. Its version 9 likewise records the binding state and
// the ledger row in one transaction with nothing to reseal.
class MinimalAtRest : public AtRestCryptoMigration {
public:
    // Fails inside the staging transaction, after the schema was created.
    bool fail_while_staging = false;
    // Returns success without writing the ledger row (a broken step).
    bool skip_ledger_row = false;
    int migrate_calls = 0;
    int verify_calls = 0;
    int account_bound_calls = 0;

    static constexpr const char* STAGING_FAILURE =
        "continuity_crypto.verification_failed: protected continuity storage did not verify";

    Result<void> verify_completed(storage::Connection& db) override {
        ++verify_calls;
        auto phase = db.query_one("SELECT phase FROM ondova_continuity_crypto_migration_state WHERE id = 'default'",
                                  [](const storage::Statement& row) { return row.column_text(0); });
        if (!phase || !*phase || **phase != "complete")
            return fail("continuity_crypto.migration_incomplete: continuity encryption requires repair before "
                        "protected data can be used");
        return {};
    }

    Result<void> migrate(storage::Connection& db, const Migration& entry, std::string_view checksum) override {
        ++migrate_calls;
        {
            auto staging = TRY(storage::Transaction::begin(db));
            TRY(db.exec(entry.sql));
            for (const EnsureColumn& column : entry.ensure_columns) TRY(ensure_column(db, column));
            TRY(db.exec(
                "INSERT INTO ondova_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, "
                "status, created_at) SELECT 'dek.continuity.0123456789abcdef0123456789abcdef', "
                "'com.corvantis.zirivuv.continuity-data', 'continuity-data-0123456789abcdef0123456789abcdef', "
                "'AES-256-GCM', 'active', '2026-01-01T00:00:00Z' "
                "WHERE NOT EXISTS (SELECT 1 FROM ondova_continuity_crypto_keys WHERE status = 'active')"));
            TRY(db.exec(
                "INSERT INTO ondova_continuity_crypto_migration_state (id, migration_version, phase, active_key_id, "
                "started_at, updated_at) VALUES ('default', 7, 'verified', "
                "'dek.continuity.0123456789abcdef0123456789abcdef', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z') "
                "ON CONFLICT (id) DO UPDATE SET phase = 'verified', diagnostic_code = NULL"));
            if (fail_while_staging) return fail(STAGING_FAILURE);  // the Transaction rolls back
            TRY(staging.commit());
        }
        if (skip_ledger_row) return {};
        auto completion = TRY(storage::Transaction::begin(db));
        TRY(db.exec("UPDATE ondova_continuity_crypto_migration_state SET phase = 'complete', "
                    "completed_at = '2026-01-01T00:00:01Z' WHERE id = 'default'"));
        TRY(record_applied_version(db, entry.version, checksum));
        return completion.commit();
    }

    Result<void> apply_account_bound_crypto_v9(storage::Connection& db, const Migration& entry) override {
        ++account_bound_calls;
        auto recorded = TRY(recorded_checksum(db, entry.version));
        if (recorded) {
            if (!checksum_matches(*recorded, entry))
                return fail("Ondova migration checksum drift for version 9 (account_bound_crypto)");
            return {};
        }
        auto transaction = TRY(storage::Transaction::begin(db));
        TRY(db.exec(entry.sql));
        TRY(db.exec("INSERT INTO ondova_account_crypto_binding_state (id, migration_version, phase, "
                    "resealed_field_count, updated_at) VALUES ('default', 9, 'complete', 0, '2026-01-01T00:00:02Z')"));
        TRY(record_applied_version(db, entry.version, current_checksum(entry)));
        return transaction.commit();
    }
};

class MigrationTest : public ::testing::Test {
protected:
    // Also called by table-driven tests to start a case on a fresh file.
    void SetUp() override {
        m_db.reset();
        m_dir.reset();
        auto dir = test::TempDir::create("talix-ondova-migrations");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_path = m_dir->file("talix.db");
        m_db.emplace(open_again());
        exec(ACCOUNT_STATE_SQL);
    }

    // A connection to the fixture's file with the production recipe.
    storage::Connection open_again() {
        auto db = storage::Connection::open(m_path);
        EXPECT_TRUE(db) << db.error();
        auto mode = db->apply_recipe();
        EXPECT_TRUE(mode) << mode.error();
        return std::move(*db);
    }

    std::int64_t count(const std::string& sql) {
        auto n = m_db->query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(n) << sql << ": " << n.error();
        return n && *n ? **n : -1;
    }

    // The steps SQLite plans for `sql`, a line each.
    std::string query_plan(const std::string& sql) {
        const auto plan = m_db->query_all("EXPLAIN QUERY PLAN " + sql,
                                          [](const storage::Statement& s) { return s.column_text(3); });
        EXPECT_TRUE(plan) << sql << ": " << plan.error();
        std::string steps;
        for (const auto& step : plan ? *plan : std::vector<std::string>()) steps += step + "\n";
        return steps;
    }

    // The first column of the first row; nullopt for no row or NULL.
    std::optional<std::string> text(const std::string& sql) {
        auto value =
            m_db->query_one(sql, [](const storage::Statement& row) { return row.column_optional_text(0); });
        EXPECT_TRUE(value) << sql << ": " << value.error();
        return value && *value ? **value : std::nullopt;
    }

    bool table_exists(const std::string& name) {
        return count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'") == 1;
    }

    std::vector<std::string> columns(const std::string& table) {
        auto names = sqlite_table_columns(*m_db, table);
        EXPECT_TRUE(names) << names.error();
        return names ? *names : std::vector<std::string>{};
    }

    // "version|checksum|applied_at" per ledger row, in version order.
    std::vector<std::string> ledger_rows() {
        auto rows = m_db->query_all(
            "SELECT version || '|' || checksum || '|' || applied_at FROM ondova_schema_migrations ORDER BY version",
            [](const storage::Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<std::string>{};
    }

    std::vector<std::int64_t> ledger_versions() {
        auto rows = m_db->query_all("SELECT version FROM ondova_schema_migrations ORDER BY version",
                                    [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<std::int64_t>{};
    }

    // Every schema object's type, name and SQL: a snapshot to compare.
    std::vector<std::string> schema_snapshot() {
        auto rows = m_db->query_all(
            "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name",
            [](const storage::Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<std::string>{};
    }

    void exec(const std::string& sql) {
        auto done = m_db->exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    // Versions 1 to 6 and the minimal version 7, leaving 8 unapplied, so a
    // test can plant pre-account-scope rows.
    void migrate_to_v7() {
        ASSERT_TRUE(create_ledger(*m_db));
        auto early = apply_all(*m_db, MIGRATIONS.first(6));
        ASSERT_TRUE(early) << early.error();
        MinimalAtRest at_rest;
        const Migration& v7 = MIGRATIONS[6];
        auto v7_done = at_rest.migrate(*m_db, v7, current_checksum(v7));
        ASSERT_TRUE(v7_done) << v7_done.error();
    }

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
    std::string m_path;
};

}  // namespace talix::ondova::migrations::testing
