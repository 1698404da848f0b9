// Guard for the order of the continuity schema: the account-scoped tables of
// version 8 exist before version 9 binds sealed values to their owner
// account. Until version 9 is recorded, the version 7 re-check at every start
// verifies those tables in the unbound form, so the first account-bound value
// written there would make every later start fail. This test runs the real
// workspace initialisation (signed out, then signed in, as start-up and
// sign-in do) and fails as soon as any account-scoped table holds a row while
// version 9 is absent. The table list is read from the schema itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::migrations {
namespace account_scope_guard_test {

constexpr std::int64_t ACCOUNT_BINDING_VERSION = 9;

// Every table of the database whose first column is owner_account_ref: the
// account-scoped continuity tables, whatever version created them.
std::vector<std::string> account_scoped_tables(storage::Connection& db) {
    auto tables = db.query_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                               [](const storage::Statement& row) { return row.column_text(0); });
    EXPECT_TRUE(tables) << tables.error();
    std::vector<std::string> scoped;
    if (!tables) return scoped;
    for (const std::string& table : *tables) {
        auto columns = sqlite_table_columns(db, table);
        EXPECT_TRUE(columns) << table << ": " << columns.error();
        if (columns && !columns->empty() && columns->front() == "owner_account_ref") scoped.push_back(table);
    }
    return scoped;
}

class AccountScopeGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto keyring = test::KeyringSession::start();
        ASSERT_TRUE(keyring) << keyring.error();
        m_keyring = std::move(*keyring);
        auto dir = test::TempDir::create("ondova-scope-guard");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }

    void initialize() {
        auto state = workspace::initialize_workspace_at(m_dir->path());
        ASSERT_TRUE(state) << state.error();
    }

    storage::Connection open() {
        auto db = workspace::open_database(m_dir->path());
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }

    // No account-scoped table holds a row unless version 9 is recorded.
    void expect_no_rows_before_version_9(const char* when) {
        SCOPED_TRACE(when);
        auto db = open();
        auto bound = recorded_checksum(db, ACCOUNT_BINDING_VERSION);
        ASSERT_TRUE(bound) << bound.error();
        const auto tables = account_scoped_tables(db);
        // The list comes from the schema; make sure it is the real one.
        ASSERT_NE(std::find(tables.begin(), tables.end(), "ondova_continuity_ledger"), tables.end());
        ASSERT_NE(std::find(tables.begin(), tables.end(), "ondova_sync_state"), tables.end());
        if (bound->has_value()) return;
        for (const std::string& table : tables) {
            auto rows = db.query_one("SELECT COUNT(*) FROM " + table,
                                     [](const storage::Statement& row) { return row.column_int64(0); });
            ASSERT_TRUE(rows) << table << ": " << rows.error();
            EXPECT_EQ(rows->value_or(-1), 0)
                << table << " holds rows while version 9 (account_bound_crypto) is not recorded: the version 7 "
                << "re-check reads it unbound, and an account-bound value there stops every later start. Land "
                << "version 9 before the first writer of this table.";
        }
    }

    std::unique_ptr<test::KeyringSession> m_keyring;
    std::optional<test::TempDir> m_dir;
};

TEST_F(AccountScopeGuardTest, NoAccountScopedRowExistsWhileVersion9IsAbsent) {
    initialize();
    expect_no_rows_before_version_9("new workspace, signed out");

    // An account signs in: the account state and the durable authority name
    // it, and the workspace is initialised again (start-up, sign-in).
    {
        auto db = open();
        auto signed_in = db.exec(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'signed_in', 42, 'account-session', '', 1, "
            "'2026-01-01T00:00:00Z');"
            "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
            "transition_state, updated_at) VALUES ('default', 'account.42', 1, 'active', '2026-01-01T00:00:00Z');");
        ASSERT_TRUE(signed_in) << signed_in.error();
    }
    initialize();
    initialize();
    {
        // Still signed in: the initialisations ran their signed-in paths.
        auto db = open();
        auto active = db.query_one(
            "SELECT active_account_ref FROM ondova_account_authority WHERE transition_state = 'active'",
            [](const storage::Statement& row) { return row.column_text(0); });
        ASSERT_TRUE(active) << active.error();
        EXPECT_EQ(active->value_or(""), "account.42");
    }
    expect_no_rows_before_version_9("signed in, initialised twice");
}

}  // namespace account_scope_guard_test
}  // namespace talix::ondova::migrations
