// The session index lives in the account's memory database, whose schema the
// memory store makes at the sign-in. Regression: the index's own migration
// still had its marks, source lookup and indexing time to make (and the
// screened-words mark to set) when it first opened that database, at the
// next start: four commits of its warm start. Now the memory schema holds
// them, on a fresh database and on one an earlier build made, and the
// index's migration finds nothing to do.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/credential_shapes.h"
#include "memory/ledger/store.h"
#include "sessions/schema.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::memory_schema_test {

std::int64_t integer(storage::Connection& db, const std::string& sql) {
    auto value = db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
    EXPECT_TRUE(value.has_value()) << value.error();
    return value && *value ? **value : -1;
}

TEST(SessionIndexInTheMemorySchema, TheIndexsMigrationFindsNothingLeftToMake) {
    const struct {
        const char* name;
        // What a database of the earlier build lacked; empty for a fresh one.
        const char* earlier_build;
    } cases[] = {
        {"a fresh memory database", ""},
        {"a memory database an earlier build made",
         "DROP TABLE runtime_session_index_marks; DROP INDEX runtime_sessions_source; "
         "ALTER TABLE runtime_sessions DROP COLUMN last_indexed_at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = test::TempDir::create("talix-memory-sessions");
        ASSERT_TRUE(dir) << dir.error();
        const std::string path = (dir->path() / "talix.db").string();
        {
            auto store = memory::ledger::MemoryStore::open(path);
            ASSERT_TRUE(store) << store.error();
            if (*c.earlier_build != '\0') ASSERT_TRUE(store->connection().exec(c.earlier_build));
        }
        auto store = memory::ledger::MemoryStore::open(path);
        ASSERT_TRUE(store) << store.error();
        storage::Connection& db = store->connection();
        // The session index's own mark, under the current credential rules.
        EXPECT_EQ(integer(db, "SELECT count(*) FROM runtime_session_index_marks WHERE name = '" +
                                  credential_shapes::rules_mark("search_words_screened") + "'"),
                  1);
        EXPECT_EQ(integer(db, "SELECT count(*) FROM pragma_table_info('runtime_sessions') "
                              "WHERE name = 'last_indexed_at'"),
                  1);

        const std::int64_t version = integer(db, "PRAGMA schema_version");
        const std::int64_t changes = db.total_changes();
        auto migrated = sessions::migrate(db);
        ASSERT_TRUE(migrated) << migrated.error();
        EXPECT_EQ(integer(db, "PRAGMA schema_version"), version);
        EXPECT_EQ(db.total_changes(), changes);

        // The memory store's next opening writes nothing either.
        auto again = memory::ledger::MemoryStore::open(path);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(integer(again->connection(), "PRAGMA schema_version"), version);
        EXPECT_EQ(again->connection().total_changes(), 0);
    }
}

}  // namespace talix::memory_schema_test
