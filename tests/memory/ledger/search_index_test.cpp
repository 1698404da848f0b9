// The search indexes' queue and fold over a real ledger file: an older ledger
// upgrades with every record queued once, a fold takes the queue in bounded
// steps, a record whose columns cannot be read stays queued, a process
// stopped after a write leaves the record queued with it, and the word index
// follows the writes and is built for older records from a durable mark.
#include <gtest/gtest.h>

#include <chrono>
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

    // A ledger file whose schema stops at `last_version`, as an older
    // program left it.
    storage::Connection ledger_at_version(int last_version) {
        auto db = raw(path());
        exec(db, std::string(MIGRATION_LEDGER_SQL));
        for (int version = 1; version <= last_version; ++version) {
            exec(db, std::string(schema_text(version)));
            auto recorded = db.execute(
                "INSERT INTO memory_schema_migrations (version, checksum, applied_at)"
                " VALUES (?1, ?2, '2025-01-01T00:00:00.000Z')",
                version, schema_checksum(schema_text(version)));
            EXPECT_TRUE(recorded) << recorded.error();
        }
        return db;
    }

    // The records the word index answers for `word`, by memory id.
    static std::string word_hits(storage::Connection& db, const std::string& word) {
        auto row = db.query_one(
            "SELECT coalesce(group_concat(memory_id, ','), '') FROM (SELECT d.memory_id FROM memory_search_words AS w"
            " JOIN memory_search_docs AS d ON d.doc = w.rowid WHERE memory_search_words MATCH ?1"
            " ORDER BY d.memory_id)",
            [](const storage::Statement& s) { return s.column_text(0); }, "\"" + word + "\"");
        EXPECT_TRUE(row) << row.error();
        return row && *row ? **row : "(none)";
    }

    // The build mark: the last doc added and whether the build is complete.
    using Mark = std::pair<std::int64_t, std::int64_t>;
    static Mark build_mark(storage::Connection& db) {
        auto row = db.query_one("SELECT last_doc, complete FROM memory_search_words_build",
                                [](const storage::Statement& s) { return std::pair(s.column_int64(0), s.column_int64(1)); });
        EXPECT_TRUE(row && *row);
        return row && *row ? **row : Mark(-1, -1);
    }

    // A ledger as an older program left it: its records folded into the
    // trigram index (this fixture's texts are ASCII, so SQL's lower() is the
    // program's folding), then opened by this one, which adds the word index
    // empty with its build mark at the start. `records` standard ones titled
    // "Harbor crossing N", and one sealed.
    void ledger_indexed_before_the_word_index(int records) {
        {
            auto db = ledger_at_version(14);
            for (int i = 0; i < records; ++i)
                insert_row(db, "memory.old." + std::to_string(10 + i), "Harbor crossing " + std::to_string(i), "[]",
                           "standard");
            insert_row(db, "memory.old.secret", "Harbor secret", "[]", "sensitive");
            exec(db,
                 "INSERT INTO memory_search_docs (memory_id, updated_at) SELECT memory_id, updated_at"
                 " FROM memory_records WHERE field_classification = 'standard' ORDER BY memory_id;"
                 " INSERT INTO memory_search_text (rowid, title, markdown, tags, links, equal_tags)"
                 " SELECT d.doc, lower(r.title), lower(r.markdown), '', '', '' FROM memory_search_docs AS d"
                 " JOIN memory_records AS r ON r.memory_id = d.memory_id;"
                 " DELETE FROM memory_search_queue;");
        }
        auto store = open_store();
        EXPECT_EQ(build_mark(store.connection()), Mark(0, 0));
        EXPECT_EQ(word_hits(store.connection(), "harbor"), "");
    }

    static std::string old_ids(int from, int to) {
        std::string out;
        for (int i = from; i < to; ++i) out += (out.empty() ? "" : ",") + ("memory.old." + std::to_string(10 + i));
        return out;
    }

    static void expect_sound_word_index(storage::Connection& db) {
        auto checked = db.exec("INSERT INTO memory_search_words (memory_search_words, rank) VALUES ('integrity-check', 0)");
        EXPECT_TRUE(checked) << checked.error();
        // One row per indexed record: none missing, none written twice.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_search_words_docsize"),
                  count(db, "SELECT COUNT(*) FROM memory_search_docs"));
    }
};

// Every write reaches the word index through the fold the trigram index
// takes, so the two answer the same records; a sealed, retired or
// suppressed record is in neither.
TEST_F(SearchIndexTest, TheWordIndexFollowsEveryWriteOfTheRecords) {
    auto store = open_store();
    auto& db = store.connection();
    struct Step {
        std::string what;
        std::string sql;  // empty: the two inserts below
        std::string word, holding;
    };
    const std::vector<Step> steps = {
        {"inserted", "", "harbor", "memory.a"},
        {"a sealed record stays out", "", "secret", ""},
        {"stems are one word", "", "crossings", "memory.a"},
        {"updated", "UPDATE memory_records SET title = 'Ferry crossing', markdown = 'Ferry notes' WHERE memory_id = 'memory.a'",
         "harbor", ""},
        {"its new text", "", "ferry", "memory.a"},
        {"retired", "UPDATE memory_records SET tombstone = 1 WHERE memory_id = 'memory.a'", "ferry", ""},
        {"suppressed", "UPDATE memory_records SET tombstone = 0, assertion_state = 'suppressed'"
                       " WHERE memory_id = 'memory.a'", "ferry", ""},
        {"active again", "UPDATE memory_records SET assertion_state = 'active' WHERE memory_id = 'memory.a'", "ferry",
         "memory.a"},
        {"unsealed", "UPDATE memory_records SET field_classification = 'standard' WHERE memory_id = 'memory.s'",
         "secret", "memory.s"},
        {"sealed again", "UPDATE memory_records SET field_classification = 'sensitive' WHERE memory_id = 'memory.s'",
         "secret", ""},
        {"deleted", "DELETE FROM memory_records WHERE memory_id = 'memory.a'", "crossing", ""},
    };
    insert_row(db, "memory.a", "Harbor crossing", "[]", "standard");
    insert_row(db, "memory.s", "Harbor secret", "[]", "sensitive");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.sql.empty()) exec(db, step.sql);
        ASSERT_TRUE(refresh_search_index(db, 100));
        EXPECT_EQ(word_hits(db, step.word), step.holding);
        if (step.word != "crossings")
            EXPECT_EQ(index_hits(db, step.word), step.holding.empty() ? 0 : 1) << "the two indexes disagree";
        expect_sound_word_index(db);
    }
    EXPECT_TRUE(word_index_complete(db).value());
}

// A ledger upgraded with records already indexed adds them to the word
// index in bounded steps; a record written meanwhile is folded into both
// and written again, unchanged, when the build reaches it.
TEST_F(SearchIndexTest, RecordsIndexedBeforeTheWordIndexAreAddedInSteps) {
    ledger_indexed_before_the_word_index(7);
    auto store = open_store();
    auto& db = store.connection();
    EXPECT_FALSE(word_index_complete(db).value());
    EXPECT_EQ(build_word_index(db, 3).value(), 3u);
    EXPECT_EQ(word_hits(db, "harbor"), old_ids(0, 3));
    EXPECT_EQ(build_mark(db), Mark(3, 0));
    // Ahead of the mark, renamed: queued, so the build leaves it to the fold.
    exec(db, "UPDATE memory_records SET title = 'Ferry crossing', markdown = 'Ferry notes' WHERE memory_id = 'memory.old.15'");
    EXPECT_EQ(build_word_index(db, 3).value(), 3u);
    EXPECT_EQ(build_mark(db), Mark(7, 0));
    ASSERT_TRUE(refresh_search_index(db, 100));
    EXPECT_EQ(word_hits(db, "ferry"), "memory.old.15");
    EXPECT_EQ(build_word_index(db, 3).value(), 0u);
    EXPECT_TRUE(word_index_complete(db).value());
    EXPECT_EQ(word_hits(db, "harbor"), "memory.old.10,memory.old.11,memory.old.12,memory.old.13,memory.old.14,memory.old.16");
    EXPECT_EQ(word_hits(db, "crossing"), old_ids(0, 7));
    EXPECT_EQ(word_hits(db, "secret"), "");
    expect_sound_word_index(db);
}

// A step given a time that has passed still writes one record and moves the
// mark after it, so a slow step cannot hold the build still; a slice with no
// time left writes nothing, and one with time goes on to the end.
TEST_F(SearchIndexTest, StepsEndByTimeAndTheSliceRunsThemToTheEnd) {
    ledger_indexed_before_the_word_index(7);
    auto store = open_store();
    auto& db = store.connection();
    const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(build_word_index(db, 5, passed).value(), 1u);
    EXPECT_EQ(build_mark(db), Mark(1, 0));
    EXPECT_EQ(word_hits(db, "harbor"), old_ids(0, 1));
    EXPECT_FALSE(build_word_index_slice(db, std::chrono::milliseconds(0)).value());
    EXPECT_EQ(build_mark(db), Mark(1, 0));
    EXPECT_TRUE(build_word_index_slice(db, std::chrono::minutes(1)).value());
    EXPECT_TRUE(word_index_complete(db).value());
    EXPECT_EQ(word_hits(db, "harbor"), old_ids(0, 7));
    EXPECT_EQ(word_hits(db, "secret"), "");
    expect_sound_word_index(db);
    // Complete: a slice reads the mark and writes nothing.
    const auto changes = db.total_changes();
    EXPECT_TRUE(build_word_index_slice(db, std::chrono::minutes(1)).value());
    EXPECT_EQ(db.total_changes(), changes);
}

// A build stopped inside a step keeps none of it, one stopped after a step
// keeps it and its mark; each run goes on from the mark and the finished
// index is the one an unbroken build makes.
TEST_F(SearchIndexTest, ABuildStoppedAtAnyStepResumesFromItsMark) {
    ledger_indexed_before_the_word_index(11);
    std::int64_t mark = 0;
    for (int round = 0; round < 3; ++round) {
        for (const char* failpoint : {"search_words.step_written", "search_words.step_committed"}) {
            SCOPED_TRACE(std::string(failpoint) + " round " + std::to_string(round));
            auto stopped = talix::test::run_to_failpoint(
                {talix::test::in_build_tree(TALIX_MEMORY_LEDGER_CRASH_HELPER), "build-words", path(), "3"}, failpoint,
                failpoint::Action::exit);
            ASSERT_TRUE(stopped) << stopped.error();
            auto db = raw(path());
            if (std::string_view(failpoint) == "search_words.step_committed") mark += 3;
            EXPECT_EQ(build_mark(db), Mark(mark, 0));
            EXPECT_EQ(word_hits(db, "harbor"), old_ids(0, static_cast<int>(mark)));
        }
    }
    auto store = open_store();
    auto& db = store.connection();
    EXPECT_EQ(build_word_index(db, 3).value(), 2u);
    EXPECT_TRUE(word_index_complete(db).value());
    EXPECT_EQ(word_hits(db, "harbor"), old_ids(0, 11));
    EXPECT_EQ(word_hits(db, "secret"), "");
    expect_sound_word_index(db);
}

// A ledger whose records were all still queued when it gained the word
// index has nothing to build: the fold writes both.
TEST_F(SearchIndexTest, ALedgerWithNothingIndexedYetNeedsNoBuild) {
    {
        auto db = ledger_at_version(14);
        insert_row(db, "memory.queued", "Harbor lights", "[]", "standard");
    }
    auto store = open_store();
    auto& db = store.connection();
    EXPECT_TRUE(word_index_complete(db).value());
    ASSERT_TRUE(refresh_search_index(db, 100));
    EXPECT_EQ(word_hits(db, "lights"), "memory.queued");
}

TEST_F(SearchIndexTest, AnOlderLedgerUpgradesWithEveryRecordQueuedOnce) {
    {
        // A ledger from before the substring index (version 11).
        auto db = ledger_at_version(10);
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
