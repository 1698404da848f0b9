// The account state row: loading (with the durable authority revision),
// upserting, its JSON with the fixed key order and the removal of local
// account placeholders, on a real workspace database.
#include <string>

#include "accounts/account_state.h"
#include "workspace_fixture.h"

namespace talix::accounts {
namespace account_state_test {

using AccountStateDb = testing::WorkspaceDb;

AccountState signed_in_record() {
    AccountState state;
    state.status = "active";
    state.account_id = 42;
    state.email = "ana@example.test";
    state.display_name = "Ana \"A\" Lee";
    state.access_source = "desktop_sign_in";
    state.session_credential_id = "account:42";
    state.message = "Signed in.";
    state.signed_in = true;
    state.authority_revision = 17;
    state.updated_at = "2026-03-01T09:30:00Z";
    return state;
}

TEST(AccountStateJson, WritesEveryKeyInTheFixedOrder) {
    AccountState signed_out = default_account_state();
    EXPECT_EQ(signed_out.updated_at.size(), 20u) << signed_out.updated_at;
    signed_out.updated_at = "2026-03-01T09:30:00Z";
    struct Case {
        const char* what;
        AccountState state;
        std::string json;
    };
    const Case cases[] = {
        {"signed-out default", signed_out,
         R"({"status":"signed_out","accountId":null,"email":null,"displayName":null,"accessSource":null,)"
         R"("sessionCredentialId":null,)"
         R"("message":"Corvantis account sign-in is required before normal TALIX OS use.","signedIn":false,)"
         R"("authorityRevision":0,"updatedAt":"2026-03-01T09:30:00Z"})"},
        {"signed in", signed_in_record(),
         R"({"status":"active","accountId":42,"email":"ana@example.test","displayName":"Ana \"A\" Lee",)"
         R"("accessSource":"desktop_sign_in","sessionCredentialId":"account:42","message":"Signed in.",)"
         R"("signedIn":true,"authorityRevision":17,)"
         R"("updatedAt":"2026-03-01T09:30:00Z"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json::Ordered out;
        to_json(out, c.state);
        EXPECT_EQ(out.dump(), c.json);
    }
}

TEST_F(AccountStateDb, EmptyTableLoadsTheDefaultWithTheDurableRevision) {
    exec("UPDATE ondova_account_authority SET authority_revision = 9");
    auto loaded = load_account_state(*m_db);
    ASSERT_TRUE(loaded) << loaded.error();
    AccountState expected = default_account_state();
    expected.authority_revision = 9;
    expected.updated_at = loaded->updated_at;  // the time of the load
    EXPECT_EQ(*loaded, expected);

    exec("DELETE FROM ondova_account_authority");
    loaded = load_account_state(*m_db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->authority_revision, 0);
}

TEST_F(AccountStateDb, UpsertStoresEverythingButTheRevision) {
    exec("UPDATE ondova_account_authority SET authority_revision = 3");
    AccountState first = signed_in_record();
    ASSERT_TRUE(upsert_account_state(*m_db, first));
    EXPECT_EQ(integer("SELECT signed_in FROM account_state"), 1);
    EXPECT_EQ(text("SELECT access_source FROM account_state"), "desktop_sign_in");

    auto loaded = load_account_state(*m_db);
    ASSERT_TRUE(loaded) << loaded.error();
    AccountState expected = first;
    expected.authority_revision = 3;  // the durable row's, not the record's 17
    EXPECT_EQ(*loaded, expected);

    // A second upsert overwrites every column, absent values included.
    AccountState second = default_account_state();
    second.updated_at = "2026-03-02T10:00:00Z";
    ASSERT_TRUE(upsert_account_state(*m_db, second));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM account_state"), 1);
    EXPECT_EQ(integer("SELECT signed_in FROM account_state"), 0);
    EXPECT_EQ(text("SELECT access_source FROM account_state"), std::nullopt);
    loaded = load_account_state(*m_db);
    ASSERT_TRUE(loaded) << loaded.error();
    second.authority_revision = 3;
    EXPECT_EQ(*loaded, second);
}

TEST_F(AccountStateDb, OnlySignedInOneCountsAsSignedIn) {
    for (int stored : {0, 1, 2, -1}) {
        SCOPED_TRACE(stored);
        exec("INSERT OR REPLACE INTO account_state (id, status, account_id, message, signed_in, updated_at) "
             "VALUES ('default', 'active', 5, 'm', " + std::to_string(stored) + ", '2026-01-01T00:00:00Z')");
        auto loaded = load_account_state(*m_db);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->signed_in, stored == 1);
        EXPECT_EQ(loaded->account_id, 5);
    }
}

TEST(AccountStateWithoutContinuitySchema, LoadsWithRevisionZero) {
    auto dir = test::TempDir::create("talix-account-state");
    ASSERT_TRUE(dir) << dir.error();
    auto db = storage::Connection::open(dir->file("talix.db"));
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(workspace::create_core_tables(*db));
    auto loaded = load_account_state(*db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->authority_revision, 0);
    EXPECT_FALSE(loaded->signed_in);

    // Without the account state table the database's own error comes back.
    ASSERT_TRUE(db->exec("DROP TABLE account_state"));
    loaded = load_account_state(*db);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "no such table: account_state");
}

TEST_F(AccountStateDb, RemovesOnlySignedInRowsWithoutAStoredSession) {
    struct Case {
        const char* what;
        int signed_in;
        const char* credential;  // SQL literal
        bool removed;
    };
    const Case cases[] = {
        {"signed in, no credential", 1, "NULL", true},
        {"signed in, empty credential", 1, "''", true},
        {"signed in with a credential", 1, "'account:5'", false},
        {"signed out, no credential", 0, "NULL", false},
        {"signed_in 2, no credential", 2, "NULL", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec(std::string("INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, "
                         "message, signed_in, updated_at) VALUES ('default', 'active', 5, ") +
             c.credential + ", 'm', " + std::to_string(c.signed_in) + ", '2026-01-01T00:00:00Z')");
        auto removed = remove_local_account_placeholders(*m_db);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(integer("SELECT COUNT(*) FROM account_state"), c.removed ? 0 : 1);
        auto loaded = load_account_state(*m_db);
        ASSERT_TRUE(loaded) << loaded.error();
        if (c.removed) {
            EXPECT_FALSE(loaded->signed_in);
        }
    }
}

}  // namespace account_state_test
}  // namespace talix::accounts
