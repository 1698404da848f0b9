// A workspace database in a temporary folder with the real core tables and
// the continuity schema (which seeds the durable authority row), and helpers
// that sign an account in or out the way the account subsystem leaves the
// two rows the authority compares. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"

namespace talix::providers::test {

class ProviderDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-provider");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_path = m_dir->file("talix.db");
        auto db = open();
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
        auto core = workspace::create_core_tables(*m_db);
        ASSERT_TRUE(core) << core.error();
        auto ledger = ondova::migrations::create_ledger(*m_db);
        ASSERT_TRUE(ledger) << ledger.error();
        auto schema = ondova::migrations::apply_all(*m_db, ondova::migrations::MIGRATIONS);
        ASSERT_TRUE(schema) << schema.error();
    }

    Result<storage::Connection> open() const {
        auto db = TRY(storage::Connection::open(m_path));
        TRY(db.apply_recipe());
        return db;
    }

    storage::Connection& db() { return *m_db; }

    void exec(const std::string& sql) {
        auto done = m_db->exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    std::int64_t count(const std::string& sql) {
        auto value = m_db->query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        EXPECT_TRUE(value) << sql << ": " << value.error();
        return value && *value ? **value : -1;
    }

    std::optional<std::string> text(const std::string& sql) {
        auto value = m_db->query_one(sql, [](const storage::Statement& r) { return r.column_optional_text(0); });
        EXPECT_TRUE(value) << sql << ": " << value.error();
        return value && *value ? **value : std::nullopt;
    }

    // `account_id` signed in at durable authority revision `revision`.
    void sign_in(std::int64_t account_id, std::int64_t revision = 1) {
        auto state = m_db->execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'active', ?1, 'cred', 'm', 1, '2026-01-01T00:00:00Z')",
            account_id);
        ASSERT_TRUE(state) << state.error();
        auto row = m_db->execute(
            "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
            "transition_state, updated_at) VALUES ('default', ?1, ?2, 'active', '2026-01-01T00:00:00Z')",
            "account." + std::to_string(account_id), revision);
        ASSERT_TRUE(row) << row.error();
    }

    void sign_out(std::int64_t revision = 1) {
        auto state = m_db->execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'signed_out', NULL, NULL, 'm', 0, '2026-01-01T00:00:00Z')");
        ASSERT_TRUE(state) << state.error();
        auto row = m_db->execute(
            "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
            "transition_state, updated_at) VALUES ('default', NULL, ?1, 'signed_out', '2026-01-01T00:00:00Z')",
            revision);
        ASSERT_TRUE(row) << row.error();
    }

    std::optional<talix::test::TempDir> m_dir;
    std::string m_path;
    std::optional<storage::Connection> m_db;
};

}  // namespace talix::providers::test
