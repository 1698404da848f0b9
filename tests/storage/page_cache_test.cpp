// The page cache widened for one large write: a write that dirties more
// pages than the default cache holds spills them to the log before its
// commit, and within the wider cache it does not; the connection's cache is
// what it was once the scope ends, and a scope inside another, or over a
// cache wide enough already, changes nothing.
#include "storage/page_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "sqlite3.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::storage {
namespace page_cache_test {

std::int64_t cache_size(Connection& db) {
    auto value = db.query_one("PRAGMA cache_size", [](const Statement& row) { return row.column_int64(0); });
    EXPECT_TRUE(value && *value);
    return value && *value ? **value : 0;
}

// The times the connection's cache has written dirty pages out before a commit.
int spills(Connection& db) {
    int current = 0, highest = 0;
    sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_SPILL, &current, &highest, 0);
    return current;
}

// 20,000 rows under an index keyed at random, in one transaction: some
// 16 MB of pages, several times the default cache.
void write_many(Connection& db) {
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                        "INSERT INTO rows (key, body) SELECT lower(hex(randomblob(16))), randomblob(600) FROM n"));
    ASSERT_TRUE(db.exec("COMMIT"));
}

TEST(WiderPageCacheTest, ALargeWriteKeepsItsPagesUntilTheCommit) {
    auto dir = test::TempDir::create("page-cache");
    ASSERT_TRUE(dir) << dir.error();
    const struct {
        const char* name;
        bool widened;
        bool spilled;
    } cases[] = {
        {"in the default cache the write spills its pages", false, true},
        {"in the wider cache it keeps them", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = Connection::open((dir->path() / (std::string(c.widened ? "wide" : "default") + ".db")).string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->apply_recipe());
        ASSERT_TRUE(db->exec("CREATE TABLE rows (key TEXT NOT NULL, body BLOB NOT NULL); "
                             "CREATE UNIQUE INDEX rows_key ON rows (key)"));
        const std::int64_t before = cache_size(*db);
        const int spilled_before = spills(*db);
        if (c.widened) {
            const WiderPageCache wider(*db);
            EXPECT_EQ(cache_size(*db), -WiderPageCache::WRITE_CACHE_KIB);
            write_many(*db);
        } else {
            write_many(*db);
        }
        EXPECT_EQ(spills(*db) > spilled_before, c.spilled);
        EXPECT_EQ(cache_size(*db), before);
    }
}

TEST(WiderPageCacheTest, AnInnerScopeOrAWideCacheIsLeftAsItIs) {
    auto db = Connection::open(":memory:");
    ASSERT_TRUE(db) << db.error();
    const std::int64_t before = cache_size(*db);
    {
        const WiderPageCache outer(*db);
        {
            const WiderPageCache inner(*db);
            EXPECT_EQ(cache_size(*db), -WiderPageCache::WRITE_CACHE_KIB);
        }
        // The inner scope ended inside the outer one: still wide.
        EXPECT_EQ(cache_size(*db), -WiderPageCache::WRITE_CACHE_KIB);
    }
    EXPECT_EQ(cache_size(*db), before);

    // A cache set wider by its owner (in pages) stays as it is set.
    ASSERT_TRUE(db->exec("PRAGMA cache_size = 100000"));
    {
        const WiderPageCache wider(*db);
        EXPECT_EQ(cache_size(*db), 100000);
    }
    EXPECT_EQ(cache_size(*db), 100000);
}

}  // namespace page_cache_test
}  // namespace talix::storage
