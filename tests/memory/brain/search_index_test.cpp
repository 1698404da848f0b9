// Brain search through the substring index against the scan of every record:
// the same matches, order, scores, excerpts and counts for a table of queries,
// before the index is built, once it is, after records change behind it (here
// and from another connection) and while the index cannot be brought up to
// date.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "../node_index/graph_fixture.h"
#include "base/unicode.h"
#include "memory/brain/brain.h"
#include "memory/ledger/retrieval.h"
#include "memory/ledger/search_index.h"

namespace talix::memory::brain {
namespace search_index_test {

using graph_testing::at_minute;
using graph_testing::GraphLedgerTest;

// Queries of short (one or two characters) and long terms, mixed, in every
// script the fixture holds; some match nothing.
const std::vector<std::string> QUERIES = {
    "harbor",
    "HARBOR boat",
    "harbor b",
    "a",
    "ab",
    "é",
    "İstanbul",
    "istanbul",
    "i\xCC\x87zmir",
    "STRASSE",
    "straße",
    "groß",
    "ΟΔΟΣ",
    "οδοσ",
    "σοφια",
    "Café",
    "cafe\xCC\x81",
    "東京",
    "議事録",
    "会議 議事録",
    "🎉",
    "🎉🎉 party",
    "boat-trip",
    "harbor-dock",
    "secret",
    "contradicted",
    "suppressed",
    "tombstoned",
    "restricted",
    "abcdef",
    "cdef",
    "xyz",
    "\"quoted\"",
    "edited",
    "original",
    "elsewhere",
    "removed",
    "harbor dock",
    "harbor-master",
    "dock",
};

class BrainSearchIndexTest : public GraphLedgerTest {
protected:
    void SetUp() override {
        GraphLedgerTest::SetUp();
        put("memory.turkish", at_minute(1), [](types::MemoryRecord& r) {
            r.title = "İstanbul trip";
            r.markdown = "Visit İzmir too.\nThe harbor boat leaves at nine.";
        });
        put("memory.german", at_minute(2), [](types::MemoryRecord& r) {
            r.title = "Straße";
            r.markdown = "STRASSE and groß";
            r.tags = {"Harbor"};
        });
        put("memory.greek", at_minute(3), [](types::MemoryRecord& r) {
            r.title = "ΟΔΟΣ";
            r.markdown = "ΣΟΦΙΑ waits at the harbor";
        });
        put("memory.combining", at_minute(4), [](types::MemoryRecord& r) {
            r.title = "Cafe\xCC\x81 menu";
            r.markdown = "a b ab";
        });
        put("memory.precomposed", at_minute(4), [](types::MemoryRecord& r) {
            r.title = "Café terrace";
            r.markdown = "harbor view";
        });
        put("memory.cjk", at_minute(5), [](types::MemoryRecord& r) {
            r.title = "東京の会議";
            r.markdown = "会議の議事録";
        });
        put("memory.emoji", at_minute(6), [](types::MemoryRecord& r) {
            r.title = "Party 🎉🎉 plans";
            r.markdown = "🎉";
        });
        put("memory.tagged", at_minute(7), [](types::MemoryRecord& r) {
            r.title = "Weekend";
            r.markdown = "Boat trip";
            r.tags = {"boat-trip", "harbor"};
            r.links = {"memory.harbor-dock"};
        });
        put("memory.join", at_minute(8), [](types::MemoryRecord& r) {
            r.title = "abc";
            r.markdown = "def";
        });
        put("memory.quoted", at_minute(9), [](types::MemoryRecord& r) {
            r.title = "A \"quoted\" word";
            r.markdown = "original text";
        });
        put("memory.to-edit", at_minute(10), [](types::MemoryRecord& r) {
            r.title = "Harbor draft";
            r.markdown = "original harbor note";
        });
        put("memory.to-remove", at_minute(11), [](types::MemoryRecord& r) {
            r.title = "Harbor removed";
            r.markdown = "removed harbor note";
        });
        put("memory.to-seal", at_minute(12), [](types::MemoryRecord& r) {
            r.title = "Harbor to seal";
            r.markdown = "harbor secret later";
        });
        put("memory.secret", at_minute(13), [](types::MemoryRecord& r) {
            r.title = "Harbor secret";
            r.markdown = "secret harbor boat";
            r.field_classification = types::MemoryFieldClassification::sensitive;
        });
        put("memory.secret-suppressed", at_minute(13), [](types::MemoryRecord& r) {
            r.title = "Harbor secret suppressed";
            r.field_classification = types::MemoryFieldClassification::sensitive;
        });
        sql("UPDATE memory_records SET assertion_state = 'suppressed' WHERE memory_id = 'memory.secret-suppressed'");
        put("memory.secret-gone", at_minute(13), [](types::MemoryRecord& r) {
            r.title = "Harbor secret gone";
            r.field_classification = types::MemoryFieldClassification::sensitive;
        });
        sql("UPDATE memory_records SET tombstone = 1 WHERE memory_id = 'memory.secret-gone'");
        put("memory.contradicted", at_minute(14), [](types::MemoryRecord& r) {
            r.title = "Harbor contradicted";
            r.assertion_state = types::MemoryAssertionState::contradicted;
        });
        put("memory.suppressed", at_minute(15), [](types::MemoryRecord& r) { r.title = "Harbor suppressed"; });
        sql("UPDATE memory_records SET assertion_state = 'suppressed' WHERE memory_id = 'memory.suppressed'");
        put("memory.restricted", at_minute(16), [](types::MemoryRecord& r) { r.title = "Harbor restricted"; });
        sql("UPDATE memory_records SET field_classification = 'restricted' WHERE memory_id = 'memory.restricted'");
        put("memory.tombstoned", at_minute(17), [](types::MemoryRecord& r) {
            r.title = "Harbor tombstoned";
            r.tombstone = true;
        });
        // Every part of a score: a term in the title (4), equal to a tag (3,
        // in any case; a tag it is only part of gives nothing) and in the
        // markdown (1).
        put("memory.score-all", at_minute(18), [](types::MemoryRecord& r) {
            r.title = "Harbor";
            r.markdown = "the harbor";
            r.tags = {"HARBOR", "dock"};
        });
        put("memory.score-tag-only", at_minute(18), [](types::MemoryRecord& r) {
            r.title = "Quay";
            r.markdown = "nothing else";
            r.tags = {"Harbor"};
        });
        put("memory.score-none", at_minute(19), [](types::MemoryRecord& r) {
            r.title = "Quay";
            r.markdown = "nothing else";
            r.tags = {"harbor-master", "Harbor Dock"};
        });
        // Equal scores, so the order falls to the time and then the id.
        for (int i = 0; i < 6; ++i) {
            put("memory.same." + std::to_string(i), at_minute(20 + i % 2), [](types::MemoryRecord& r) {
                r.title = "Plain";
                r.markdown = "harbor boat";
            });
        }
    }

    // Every query through both paths; the index path first, so it is the
    // one that meets the queue.
    void expect_same_answers(const std::string& phase) {
        for (const std::string& query : QUERIES) {
            for (const std::uint64_t limit : {std::uint64_t{3}, MAX_SEARCH_LIMIT}) {
                SCOPED_TRACE(phase + ": '" + query + "' limit " + std::to_string(limit));
                auto indexed = brain_search(store(), query, limit);
                auto scanned = brain_search_scan(store(), query, limit);
                ASSERT_EQ(indexed.has_value(), scanned.has_value());
                if (!scanned) {
                    EXPECT_EQ(indexed.error(), scanned.error());
                    continue;
                }
                EXPECT_EQ(indexed->total_standard_matches, scanned->total_standard_matches);
                EXPECT_EQ(indexed->withheld_sensitive_count, scanned->withheld_sensitive_count);
                ASSERT_EQ(indexed->matches.size(), scanned->matches.size());
                for (std::size_t i = 0; i < scanned->matches.size(); ++i) {
                    const auto& a = indexed->matches[i];
                    const auto& b = scanned->matches[i];
                    EXPECT_EQ(a.memory_id, b.memory_id) << "match " << i;
                    EXPECT_EQ(a.score, b.score) << b.memory_id;
                    EXPECT_EQ(a.excerpt, b.excerpt) << b.memory_id;
                    EXPECT_EQ(a.title, b.title) << b.memory_id;
                    EXPECT_EQ(a.updated_at, b.updated_at) << b.memory_id;
                }
            }
        }
    }

    std::int64_t queued() {
        auto row = db().query_one("SELECT COUNT(*) FROM memory_search_queue",
                                  [](const storage::Statement& s) { return s.column_int64(0); });
        EXPECT_TRUE(row) << row.error();
        return row && *row ? **row : -1;
    }

    // The records the index alone names for the query's terms.
    std::set<std::string> index_candidates(const std::vector<std::string>& terms) {
        auto ids = db().query_all(
            "SELECT d.memory_id FROM memory_search_text AS t JOIN memory_search_docs AS d ON d.doc = t.rowid"
            " WHERE t.memory_search_text MATCH ?1",
            [](const storage::Statement& s) { return s.column_text(0); }, ledger::search_index_match(terms));
        EXPECT_TRUE(ids) << ids.error();
        return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
    }
};

TEST_F(BrainSearchIndexTest, TheIndexAnswersAsTheScanBeforeAndAfterItIsBuilt) {
    // Nothing searched yet: every record waits in the queue.
    EXPECT_EQ(queued(), 29);
    expect_same_answers("first search");
    EXPECT_EQ(queued(), 0);
    expect_same_answers("built");

    // With the queue empty, the index by itself names every searchable
    // record that holds all the long terms (and, for this fixture, no other):
    // its folding is the scan's folding.
    for (const std::string& query : QUERIES) {
        SCOPED_TRACE(query);
        const auto terms = ledger::normalize_query(query);
        if (std::ranges::any_of(terms, [](const std::string& t) { return unicode::scalar_count(t) < 3; })) continue;
        auto scanned = brain_search_scan(store(), query, MAX_SEARCH_LIMIT);
        ASSERT_TRUE(scanned) << scanned.error();
        ASSERT_LE(scanned->total_standard_matches, MAX_SEARCH_LIMIT);
        std::set<std::string> expected;
        for (const auto& match : scanned->matches) expected.insert(match.memory_id);
        EXPECT_EQ(index_candidates(terms), expected);
    }
    // Sensitive, restricted, suppressed, contradicted and tombstoned records
    // are not in the index at all.
    auto indexed = db().query_one("SELECT COUNT(*) FROM memory_search_docs",
                                  [](const storage::Statement& s) { return s.column_int64(0); });
    ASSERT_TRUE(indexed && *indexed);
    EXPECT_EQ(**indexed, 22);
}

TEST_F(BrainSearchIndexTest, ChangesBehindTheIndexAreSeenWhetherOrNotItCatchesUp) {
    expect_same_answers("built");
    ASSERT_EQ(queued(), 0);

    // Edited, removed, sealed and tombstoned here; written and edited from a
    // second connection, as another tool would.
    sql("UPDATE memory_records SET markdown = 'edited text', title = 'Draft' WHERE memory_id = 'memory.to-edit'");
    sql("UPDATE memory_records SET field_classification = 'sensitive' WHERE memory_id = 'memory.to-seal'");
    sql("UPDATE memory_records SET tombstone = 1 WHERE memory_id = 'memory.german'");
    sql("UPDATE memory_records SET assertion_state = 'contradicted' WHERE memory_id = 'memory.greek'");
    {
        auto other = raw(path());
        exec(other, "PRAGMA foreign_keys = OFF");
        exec(other, "DELETE FROM memory_records WHERE memory_id = 'memory.to-remove'");
        exec(other,
             "INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,"
             " provenance_json, confidence, assertion_state, revision, tombstone, hlc_wall_time, hlc_counter,"
             " hlc_node_id, origin_device_id, event_id, content_hash, created_at, updated_at, field_classification)"
             " VALUES ('memory.elsewhere', 'fact', 'Written elsewhere', 'harbor boat from elsewhere', '{}',"
             " '[\"harbor\"]', '[]', '{}', 0.5, 'active', 1, 0, '2025-05-02T00:00:00Z', 0, 'device.b', 'device.b',"
             " 'event.elsewhere', 'hash', '2025-05-02T00:00:00Z', '2025-05-02T00:00:00Z', 'standard')");
        exec(other, "UPDATE memory_records SET title = 'Harbor revived', tombstone = 0, markdown = 'edited harbor'"
                    " WHERE memory_id = 'memory.tombstoned'");
        exec(other, "UPDATE memory_records SET assertion_state = 'active' WHERE memory_id = 'memory.contradicted'");
    }
    EXPECT_EQ(queued(), 8);

    // Another connection holds the write lock: the index cannot be brought
    // up to date, and the queued records are checked directly.
    {
        auto blocker = raw(path());
        exec(blocker, "BEGIN IMMEDIATE");
        ASSERT_TRUE(db().set_busy_timeout(0));
        expect_same_answers("index behind");
        EXPECT_EQ(queued(), 8);
        exec(blocker, "ROLLBACK");
        ASSERT_TRUE(db().set_busy_timeout(5000));
    }
    expect_same_answers("caught up");
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(index_candidates({"edited"}), (std::set<std::string>{"memory.to-edit", "memory.tombstoned"}));
    EXPECT_TRUE(index_candidates({"removed"}).empty()) << "a deleted record left the index";
    EXPECT_TRUE(index_candidates({"later"}).empty()) << "a sealed record's text stayed in the index";
    EXPECT_TRUE(index_candidates({"straße"}).empty()) << "a tombstoned record stayed in the index";
}

// Once the index is current, the page is ordered from the index and only the
// page's records are read: a matching record past the page whose stored tags
// no longer parse (changed where the index did not see it) neither stops the
// search nor changes its page or count, while the scan, which reads every
// record, meets it (regression: every match was read, tested and ranked to
// answer a page of eight).
TEST_F(BrainSearchIndexTest, OnlyThePagesRecordsAreReadOnceTheIndexIsCurrent) {
    expect_same_answers("built");
    auto before = brain_search(store(), "harbor boat", 1);
    ASSERT_TRUE(before) << before.error();
    ASSERT_EQ(before->matches.size(), 1u);
    ASSERT_EQ(before->matches[0].memory_id, "memory.tagged");
    sql("UPDATE memory_records SET tags_json = 'not a list' WHERE memory_id = 'memory.turkish'");
    sql("DELETE FROM memory_search_queue");
    auto after = brain_search(store(), "harbor boat", 1);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->total_standard_matches, before->total_standard_matches);
    ASSERT_EQ(after->matches.size(), 1u);
    EXPECT_EQ(after->matches[0].memory_id, "memory.tagged");
    EXPECT_EQ(after->matches[0].score, before->matches[0].score);
    EXPECT_FALSE(brain_search_scan(store(), "harbor boat", 1));
}

// A search inside a transaction the caller holds keeps the index in a
// savepoint of it: the caller's rollback takes the fold back with its own
// write, and the queue still names the record.
TEST_F(BrainSearchIndexTest, ASearchInsideTheCallersTransactionFoldsIntoIt) {
    expect_same_answers("built");
    sql("BEGIN IMMEDIATE");
    sql("UPDATE memory_records SET markdown = 'edited harbor' WHERE memory_id = 'memory.join'");
    auto inside = brain_search(store(), "edited harbor", 8);
    ASSERT_TRUE(inside) << inside.error();
    ASSERT_EQ(inside->total_standard_matches, 1u);
    EXPECT_EQ(inside->matches[0].memory_id, "memory.join");
    EXPECT_EQ(queued(), 0);
    sql("ROLLBACK");
    EXPECT_EQ(queued(), 0);
    EXPECT_TRUE(index_candidates({"edited"}).empty());
    expect_same_answers("rolled back");
}

}  // namespace search_index_test
}  // namespace talix::memory::brain
