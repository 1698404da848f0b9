// The captured-account check against the two account tables, written the
// way the account subsystem keeps them.
#include <gtest/gtest.h>

#include "ruvek/store/captured_account.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace captured_account_test {

TEST(RuvekCapturedAccountTest, OnlyTheSignedInSettledAccountPasses) {
    struct Case {
        const char* name;
        std::string tables;
        std::string error;  // empty: the check passes
    };
    const std::string schema =
        "CREATE TABLE account_state (id TEXT PRIMARY KEY, account_id INTEGER, signed_in INTEGER);"
        "CREATE TABLE ondova_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT, transition_state TEXT);";
    const Case cases[] = {
        {"signed in and active", schema +
                                     "INSERT INTO account_state VALUES ('default', 42, 1);"
                                     "INSERT INTO ondova_account_authority VALUES ('default', 'account.42', 'active');",
         ""},
        {"signed out", schema +
                           "INSERT INTO account_state VALUES ('default', 42, 0);"
                           "INSERT INTO ondova_account_authority VALUES ('default', 'account.42', 'active');",
         "Ruvek captured account authority is no longer active"},
        {"another account active", schema +
                                       "INSERT INTO account_state VALUES ('default', 42, 1);"
                                       "INSERT INTO ondova_account_authority VALUES ('default', 'account.7', 'active');",
         "Ruvek captured account authority is no longer active"},
        {"authority in transition", schema +
                                        "INSERT INTO account_state VALUES ('default', 42, 1);"
                                        "INSERT INTO ondova_account_authority VALUES ('default', 'account.42',"
                                        " 'switching');",
         "Ruvek captured account authority is no longer active"},
        {"no account state table", "CREATE TABLE ondova_account_authority (id TEXT);",
         "Ruvek requires an active signed-in account authority"},
        {"no durable authority table",
         "CREATE TABLE account_state (id TEXT PRIMARY KEY, account_id INTEGER, signed_in INTEGER);"
         "INSERT INTO account_state VALUES ('default', 42, 1);",
         "Ruvek requires a durable active account authority"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = storage::Connection::open(":memory:");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(c.tables));
        auto checked = verify_captured_account(*db, 42, "account.42");
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

}  // namespace captured_account_test
}  // namespace talix::ruvek::store
