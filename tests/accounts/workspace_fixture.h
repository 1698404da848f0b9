// A workspace database in a temporary folder with the real core tables and
// the real continuity schema (which creates and seeds the durable authority
// row), plus small helpers to set up the two rows the authority compares.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "workspace/core_schema.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::testing {

class WorkspaceDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-account");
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

    // Another connection to the same database file.
    Result<storage::Connection> open() const {
        auto db = TRY(storage::Connection::open(m_path));
        TRY(db.apply_recipe());
        return db;
    }

    void exec(const std::string& sql) {
        auto done = m_db->exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    std::optional<std::int64_t> integer(const std::string& sql) {
        auto value = m_db->query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        EXPECT_TRUE(value) << sql << ": " << value.error();
        return value ? *value : std::nullopt;
    }

    std::optional<std::string> text(const std::string& sql) {
        auto value = m_db->query_one(sql, [](const storage::Statement& r) { return r.column_optional_text(0); });
        EXPECT_TRUE(value) << sql << ": " << value.error();
        return value && *value ? **value : std::nullopt;
    }

    // The account state row "default"; `signed_in` as stored (1 is signed in).
    void set_account_state(std::int64_t signed_in, std::optional<std::int64_t> account_id,
                           std::optional<std::string> credential = "cred") {
        auto done = m_db->execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'active', ?1, ?2, 'm', ?3, '2026-01-01T00:00:00Z')",
            account_id, credential, signed_in);
        ASSERT_TRUE(done) << done.error();
    }

    // The durable row "default".
    void set_durable_row(std::optional<std::string> reference, std::int64_t revision, const std::string& state) {
        auto done = m_db->execute(
            "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
            "transition_state, updated_at) VALUES ('default', ?1, ?2, ?3, '2026-01-01T00:00:00Z')",
            reference, revision, state);
        ASSERT_TRUE(done) << done.error();
    }

    std::int64_t durable_revision() {
        return integer("SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'").value_or(-1);
    }

    std::optional<test::TempDir> m_dir;
    std::string m_path;
    std::optional<storage::Connection> m_db;
};

}  // namespace talix::testing
