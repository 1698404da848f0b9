// Two processes opening one account's store for the first time at once, on
// a database file no opening has touched: both succeed and the account ends
// with one set of defaults (identity, settings, built-in tools and their
// permissions), all readable. Their first seals also race to create the
// workspace's data key; the loser of that race must not fail its opening.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "fixture.h"
#include "ruvek/migrations/schema.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/tool_registry.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/file_text.h"

namespace talix::ruvek::store {
namespace opening_race_test {

class RuvekOpeningRaceTest : public testing_support::RuvekStoreTest {
protected:
    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        return v && *v ? **v : "<none>";
    }
};

TEST_F(RuvekOpeningRaceTest, TwoFirstOpeningsAtOnceLeaveOneSetOfDefaults) {
    ASSERT_TRUE(db().exec(
        "CREATE TABLE account_state (id TEXT PRIMARY KEY, account_id INTEGER, signed_in INTEGER);"
        "CREATE TABLE IF NOT EXISTS ondova_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT,"
        " authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO account_state VALUES ('default', 3, 1);"
        "INSERT INTO ondova_account_authority VALUES ('default', 'account.3', 1, 'active', 't') ON CONFLICT DO NOTHING"));
    std::vector<talix::test::ChildProcess> children;
    std::vector<std::string> errors;
    for (int i = 0; i < 2; ++i) {
        errors.push_back(db_path() + ".opening-" + std::to_string(i) + ".err");
        const int fd = ::open(errors.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        talix::test::SpawnOptions options;
        options.argv = {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "open", "account.3"};
        options.stderr_fd = fd;
        auto child = talix::test::ChildProcess::spawn(options);
        ::close(fd);
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto status = children[i].wait_exit(std::chrono::seconds(120));
        ASSERT_TRUE(status) << status.error();
        std::ifstream in(errors[i]);
        const std::string said = ::talix::test::stream_text(in);
        EXPECT_EQ(*status, 0) << talix::test::describe_wait_status(*status) << ": " << said;
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_schema_migrations"),
              std::to_string(talix::ruvek::migrations::SCHEMA_VERSIONS.size()));
    EXPECT_EQ(text("SELECT COUNT(*) FROM ruvek_identity WHERE owner_account_ref = 'account.3'") + "/" +
                  text("SELECT COUNT(*) FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.3'") + "/" +
                  text("SELECT COUNT(*) FROM ruvek_tool_registry WHERE owner_account_ref = 'account.3'") + "/" +
                  text("SELECT COUNT(*) FROM ruvek_tool_permissions WHERE owner_account_ref = 'account.3'"),
              "1/1/9/9");
    EXPECT_EQ(load_identity(db(), *m_cipher, "account.3").value().display_name, "Ruvek");
    EXPECT_EQ(tool_permission(db(), "account.3", "shell.exec").value().enabled, false);
    // Whichever process wrote the catalog, the next opening finds nothing to
    // change.
    const std::string changes = text("SELECT total_changes()");
    ASSERT_TRUE(ensure_account_defaults(db(), *m_cipher, "account.3"));
    EXPECT_EQ(text("SELECT total_changes()"), changes);
}

}  // namespace opening_race_test
}  // namespace talix::ruvek::store
