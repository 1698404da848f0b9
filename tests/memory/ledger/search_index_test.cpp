// The search index's queue and fold over a real ledger file: an older ledger
// upgrades with every record queued once, a fold takes the queue in bounded
// steps, a record whose columns cannot be read stays queued, and a process
// stopped after a write leaves the record queued with it.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "memory/ledger/migrations.h"
#include "memory/ledger/schema.h"
#include "memory/ledger/search_index.h"
#include "support/failpoint_run.h"
#include "support/build_tree.h"

namespace talix::memory::ledger {
namespace search_index_test {

using testing_support::valid_record;

class SearchIndexTest : public testing_support::LedgerFileTest {
protected:
    static void insert_row(storage::Connection& db, const std::string& id, const std::string& title,
                           const std::string& tags_json, const std::string& classification) {
        auto done = db.execute(
            "INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,"
            " provenance_json, confidence, assertion_state, revision, tombstone, hlc_wall_time, hlc_counter,"
            " hlc_node_id, origin_device_id, event_id, content_hash, created_at, updated_at, field_classification)"
            " VALUES (?1, 'fact', ?2, 'Harbor notes', 'null', ?3, '[]', '{}', 0.5, 'active', 1, 0,"
            " '2025-01-01T00:00:00Z', 0, 'device.a', 'device.a', 'event.' || ?1, 'hash', '2025-01-01T00:00:00Z',"
            " '2025-01-01T00:00:00Z', ?4)",
            id, title, tags_json, classification);
        ASSERT_TRUE(done) << done.error();
    }

    static std::int64_t index_hits(storage::Connection& db, const std::string& term) {
        auto row = db.query_one(
            "SELECT COUNT(*) FROM memory_search_text WHERE memory_search_text MATCH ?1",
            [](const storage::Statement& s) { return s.column_int64(0); }, search_index_match({term}));
        EXPECT_TRUE(row) << row.error();
        return row && *row ? **row : -1;
    }
};

TEST_F(SearchIndexTest, AnOlderLedgerUpgradesWithEveryRecordQueuedOnce) {
    {
        auto db = raw(path());
        exec(db, std::string(MIGRATION_LEDGER_SQL));
        // A ledger from before the substring index (version 11).
        for (int version = 1; version < 11; ++version) {
            exec(db, std::string(schema_text(version)));
            auto recorded = db.execute(
                "INSERT INTO memory_schema_migrations (version, checksum, applied_at)"
                " VALUES (?1, ?2, '2025-01-01T00:00:00.000Z')",
                version, schema_checksum(schema_text(version)));
            ASSERT_TRUE(recorded) << recorded.error();
        }
        for (int i = 0; i < 5; ++i) insert_row(db, "memory.old." + std::to_string(i), "Old ΟΔΟΣ", "[]", "standard");
        insert_row(db, "memory.old.secret", "Old secret", "[]", "sensitive");
    }
    {
        auto store = open_store();
        auto& db = store.connection();
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_search_queue"), 6);
        auto first = refresh_search_index(db, 4);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, 4u);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_search_queue"), 2);
        auto rest = refresh_search_index(db, 100);
        ASSERT_TRUE(rest) << rest.error();
        EXPECT_EQ(*rest, 2u);
        EXPECT_FALSE(search_index_pending(db).value());
        // The folded text is the program's lower-casing, final sigma included.
        EXPECT_EQ(index_hits(db, "old οδο\xCF\x82"), 5);
        EXPECT_EQ(index_hits(db, "old οδο\xCF\x83"), 0);
        EXPECT_EQ(index_hits(db, "secret"), 0) << "a sensitive record's text reached the index";
    }
    // Opening again queues nothing again.
    auto store = open_store();
    EXPECT_EQ(count(store.connection(), "SELECT COUNT(*) FROM memory_search_queue"), 0);
}

TEST_F(SearchIndexTest, ARecordWhoseColumnsCannotBeReadStaysQueued) {
    auto store = open_store();
    auto& db = store.connection();
    insert_row(db, "memory.good", "Good harbor", "[\"a\"]", "standard");
    insert_row(db, "memory.bad-tags", "Bad harbor", "not json", "standard");
    insert_row(db, "memory.bad-class", "Odd harbor", "[]", "secretish");
    auto folded = refresh_search_index(db, 100);
    ASSERT_TRUE(folded) << folded.error();
    EXPECT_EQ(text(db, "SELECT group_concat(memory_id, ',') FROM (SELECT memory_id FROM memory_search_queue"
                       " ORDER BY memory_id)"),
              "memory.bad-class,memory.bad-tags");
    EXPECT_EQ(index_hits(db, "harbor"), 1);
}

// A search reads only its candidates: each found by its id, never a walk
// over every record (the planner's own choice for "tombstone = 0" was an
// index on tombstone, which made the search cost grow with the ledger).
TEST_F(SearchIndexTest, CandidatesAreReadByIdNotByWalkingEveryRecord) {
    auto store = open_store();
    auto& db = store.connection();
    for (int i = 0; i < 50; ++i) insert_row(db, "memory.plan." + std::to_string(i), "Plan", "[]", "standard");
    exec(db, "ANALYZE");
    for (const std::string_view sql : {SEARCH_INDEXED_CANDIDATES_SQL, SEARCH_QUEUED_CANDIDATES_SQL}) {
        SCOPED_TRACE(std::string(sql));
        auto statement = db.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
        ASSERT_TRUE(statement) << statement.error();
        if (sql == SEARCH_INDEXED_CANDIDATES_SQL) ASSERT_TRUE(statement->bind(1, search_index_match({"plan"})));
        auto plan = statement->query_all([](const storage::Statement& s) { return s.column_text(3); });
        ASSERT_TRUE(plan) << plan.error();
        bool by_id = false;
        for (const std::string& step : *plan) {
            EXPECT_EQ(step.find("SCAN r"), std::string::npos) << step;
            if (step.starts_with("SEARCH r USING INDEX sqlite_autoindex_memory_records_1")) by_id = true;
        }
        EXPECT_TRUE(by_id) << ::testing::PrintToString(*plan);
    }
}

// The queue row is written by the record's own statement, so a process
// stopped before the write commits leaves neither, and one stopped right
// after leaves both; the next fold indexes the record.
TEST_F(SearchIndexTest, AProcessStoppedAfterAWriteLeavesTheRecordQueued) {
    struct Case {
        std::string failpoint;
        std::int64_t rows;
    };
    auto record = valid_record();
    record.title = "Harbor crossing";
    const std::string record_text = dispatcher::write_text(record).value();
    for (const Case& c : std::vector<Case>{{"memory_write.evidence_written", 0}, {"memory_write.committed", 1}}) {
        SCOPED_TRACE(c.failpoint);
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
        { auto made = open_store(); }
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_MEMORY_LEDGER_CRASH_HELPER), "write", path(), record_text}, c.failpoint,
            failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        auto store = open_store();
        auto& db = store.connection();
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_records"), c.rows);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_search_queue WHERE memory_id = 'memory.fact.one'"), c.rows);
        ASSERT_TRUE(refresh_search_index(db, 100));
        EXPECT_EQ(index_hits(db, "harbor crossing"), c.rows);
    }
}

}  // namespace search_index_test
}  // namespace talix::memory::ledger
