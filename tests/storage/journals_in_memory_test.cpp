#include "storage/journals_in_memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace talix::storage {
namespace {

class JournalsInMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "talix-journals-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        auto conn = Connection::open((m_dir / "test.db").string());
        ASSERT_TRUE(conn) << conn.error();
        auto mode = conn->apply_recipe();
        ASSERT_TRUE(mode) << mode.error();
        m_db.emplace(std::move(*conn));
    }
    void TearDown() override {
        m_db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::int64_t read(const char* sql) {
        auto value = m_db->query_one(sql, [](const Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(value) << value.error();
        return value && *value ? **value : -1;
    }

    std::filesystem::path m_dir;
    std::optional<Connection> m_db;
};

// The connection's own setting, whatever it was (the default, a file), is
// what it holds again once the guard ends: a kept connection goes back to
// the set as it was made. One already in memory is left so.
TEST_F(JournalsInMemoryTest, TheSettingIsMemoryWhileTheGuardLivesAndWhatItWasAfter) {
    for (const std::int64_t before : {0, 1, 2}) {
        SCOPED_TRACE(before);
        ASSERT_TRUE(m_db->exec("PRAGMA temp_store = " + std::to_string(before)));
        {
            const JournalsInMemory journals(*m_db);
            EXPECT_EQ(read("PRAGMA temp_store"), 2);
        }
        EXPECT_EQ(read("PRAGMA temp_store"), before);
    }
}

// A savepoint inside a transaction begun under the guard changes thousands
// of stored pages (far past the journal's first 64 KiB) and is rolled back:
// every page is as it was, from the copies held in memory; what the
// transaction kept outside the savepoint commits.
TEST_F(JournalsInMemoryTest, ASavepointRolledBackUnderTheGuardPutsEveryPageBack) {
    ASSERT_TRUE(m_db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, x BLOB)"));
    ASSERT_TRUE(m_db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                           "INSERT INTO t SELECT i, randomblob(3000) FROM n"));
    const std::string digest_sql = "SELECT group_concat(hex(substr(x, 1, 8)), '') FROM t";
    auto digest = [&] {
        auto text = m_db->query_one(digest_sql, [](const Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(text) << text.error();
        return text && *text ? **text : std::string();
    };
    const std::string before = digest();
    {
        const JournalsInMemory journals(*m_db);
        ASSERT_TRUE(m_db->exec("BEGIN IMMEDIATE"));
        ASSERT_TRUE(m_db->exec("INSERT INTO t VALUES (0, x'00')"));
        ASSERT_TRUE(m_db->exec("SAVEPOINT step"));
        ASSERT_TRUE(m_db->exec("UPDATE t SET x = randomblob(3000) WHERE id > 0"));
        ASSERT_NE(digest(), before);
        ASSERT_TRUE(m_db->exec("ROLLBACK TO step; RELEASE step"));
        ASSERT_TRUE(m_db->exec("COMMIT"));
    }
    EXPECT_EQ(read("PRAGMA temp_store"), 0);
    auto check = m_db->query_one("PRAGMA integrity_check", [](const Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(check && *check) << (check ? "no row" : check.error());
    EXPECT_EQ(**check, "ok");
    EXPECT_EQ(read("SELECT COUNT(*) FROM t"), 3001);
    ASSERT_TRUE(m_db->exec("DELETE FROM t WHERE id = 0"));
    EXPECT_EQ(digest(), before);
}

// A connection whose temporary database is open keeps its setting, and its
// parsed schema: a statement prepared before the guard runs after it
// without being prepared again.
TEST_F(JournalsInMemoryTest, AConnectionWithItsTemporaryDatabaseOpenIsLeftAsItIs) {
    ASSERT_TRUE(m_db->exec("CREATE TABLE t(x); CREATE TEMP TABLE scratch(y); DROP TABLE scratch"));
    auto kept = m_db->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(kept) << kept.error();
    {
        const JournalsInMemory journals(*m_db);
        EXPECT_EQ(read("PRAGMA temp_store"), 0);
    }
    EXPECT_EQ(sqlite3_stmt_status(kept->handle(), SQLITE_STMTSTATUS_REPREPARE, 0), 0);
    auto step = kept->step();
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(sqlite3_stmt_status(kept->handle(), SQLITE_STMTSTATUS_REPREPARE, 0), 0);
}

// Made inside a transaction (which keeps its journals where it began
// them), the guard leaves the transaction going and the setting as it was.
TEST_F(JournalsInMemoryTest, MadeInsideATransactionItChangesNothing) {
    ASSERT_TRUE(m_db->exec("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
    {
        const JournalsInMemory journals(*m_db);
        EXPECT_FALSE(m_db->is_autocommit());
    }
    EXPECT_EQ(read("PRAGMA temp_store"), 0);
    ASSERT_TRUE(m_db->exec("COMMIT"));
    EXPECT_EQ(read("SELECT COUNT(*) FROM t"), 1);
}

}  // namespace
}  // namespace talix::storage
