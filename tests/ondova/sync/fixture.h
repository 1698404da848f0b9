// A real workspace database (the continuity schema from the workspace
// initialisation) with account 42 signed in, in a private keyring session
// shared by the suite's cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::test_support {

class SyncWorkspaceTest : public talix::test::KeyringSuite {
protected:
    void SetUp() override {
        require_keyring();
        auto dir = talix::test::TempDir::create("ondova-sync");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto state = workspace::initialize_workspace_at(m_dir->path());
        ASSERT_TRUE(state) << state.error();
        m_db.emplace(open());
        sign_in(42);
    }

    storage::Connection open() {
        auto db = workspace::open_database(m_dir->path());
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }

    storage::Connection& db() { return *m_db; }

    void sign_in(std::int64_t account_id) {
        auto signed_in = talix::test::sign_in_workspace_account(db(), account_id);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    void sign_out() {
        auto updated = db().execute("UPDATE account_state SET signed_in = 0, account_id = NULL WHERE id = 'default'");
        ASSERT_TRUE(updated) << updated.error();
        auto guard = accounts::authority::transition();
        ASSERT_TRUE(guard) << guard.error();
        auto synced = accounts::authority::synchronize_with_account_state(db());
        ASSERT_TRUE(synced) << synced.error();
    }

    std::int64_t count(const std::string& sql) {
        auto found = db().query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(found) << sql << ": " << found.error();
        return found && *found ? **found : -1;
    }

    std::string text(const std::string& sql) {
        auto found = db().query_one(sql, [](const storage::Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(found) << sql << ": " << found.error();
        return found && *found ? **found : std::string("<none>");
    }

    void exec(const std::string& sql) {
        auto done = db().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    std::optional<talix::test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

}  // namespace talix::ondova::test_support
