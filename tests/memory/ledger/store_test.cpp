// The memory store on real database files: the connection recipe, the ten
// frozen schema texts and their checksums, drift, the repair passes, the
// quarantine of version 3, the transaction frame, a second connection
// holding the write lock, processes racing a first open and processes
// stopped inside and between versions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "fixture.h"
#include "memory/ledger/migrations.h"
#include "memory/ledger/schema.h"
#include "memory/migrations.h"
#include "storage/kept_connections.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/file_text.h"
#include "support/step_reports.h"

namespace talix::memory::ledger {
namespace store_test {

using testing_support::LedgerFileTest;

const std::map<int, std::string> GOLDEN_CHECKSUMS = {
    {1, "90739ba90717ba0f14460c009febd19c7a805fe368ae34239d31cf9ea5bc45c0"},
    {2, "f17f8339cb1ea5af21c7b3409ce6162008755e9716cd260ea1c2eb3dead50733"},
    {3, "f7ef5ba22b2c5e6829ed8ab251dcd1b7fbf682c3399d26081305a44e007fe67d"},
    {4, "85c40c055b1cb9d8b15f9d22de61f81473e6dcdeefe5cd74b5a040cccc65315e"},
    {5, "029e80457d23d8e51e7928c4797526189e9145cefbe40d5c84bbbfddca030428"},
    {6, "2ae0a1c5ae029a32aae428db0a8c0e3ff7151be68fbdc77b374c1de5c5a85f55"},
    {7, "202cc419983a11388d2051ba0e8fe9a761414849e8c28345415fb1f5eeddcc7a"},
    {8, "c5de25a64c71cd399da64305b7c8e798d6f9a879533ba5dc67727f2b403a1c97"},
    {9, "761e1807e8d24e4d4dbd860c84456332d62e88d830983b22c9f0d66889ce70e1"},
    {10, "c4f962148a7b1f85ceaa6c40aa19b735ffaaff61f10e466247aed05d1fab1f41"},
    {11, "64011f88681a333054954857fa9807f5fa41fa6044b62d75acdcf97a1de0f56e"},
    {12, "0f19c2a31d8f0cc50ec4e64441c515089df7b5084c8963298fd98a5b3a2b0221"},
    {13, "b82135649baeafe2b051e855565d72a3dc419b9db3f53dde56f8973d9f7f0799"},
    {14, "7b7e739ff67a12ea5aba835e4cdfaa42a55a87cd044069177e4e1e4a433649b2"},
    {15, "a3008b7870c3fb4364bcb798e3f08e7af2b62838edc1f3f1a16799b6c77dd1a1"},
    {16, "9efa0a25f50bbf9b1e8921ca2f3fc142574b02ccea29c8d78236ef5610a04055"},
};

std::string file_bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return ::talix::test::stream_text(in);
}

unsigned mode_bits(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class MemoryStoreTest : public LedgerFileTest {
protected:
    // The layout an older program left: versions 1..up_to applied and
    // recorded, with this code's texts.
    void older_layout(storage::Connection& db, int up_to) {
        exec(db, std::string(MIGRATION_LEDGER_SQL));
        for (int version = 1; version <= up_to; ++version) {
            exec(db, std::string(schema_text(version)));
            record_version(db, version);
        }
    }

    static void record_version(storage::Connection& db, int version) {
        auto done = db.execute(
            "INSERT INTO memory_schema_migrations (version, checksum, applied_at)"
            " VALUES (?1, ?2, '2025-01-01T00:00:00.000Z')",
            version, schema_checksum(schema_text(version)));
        ASSERT_TRUE(done) << done.error();
    }

    // A record row as versions 2 and later store it.
    static void insert_record(storage::Connection& db, const std::string& id, const std::string& classification,
                              const std::string& provenance_json) {
        auto done = db.execute(
            "INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,"
            " provenance_json, confidence, assertion_state, revision, tombstone, hlc_wall_time, hlc_counter,"
            " hlc_node_id, origin_device_id, event_id, content_hash, created_at, updated_at, field_classification)"
            " VALUES (?1, 'fact', 't', 'm', 'null', '[]', '[]', ?2, 0.5, 'active', 1, 0, '2025-01-01T00:00:00Z', 0,"
            " 'device.a', 'device.a', 'event.' || ?1, 'hash.' || ?1, '2025-01-01T00:00:00Z',"
            " '2025-02-02T00:00:00Z', ?3)",
            id, provenance_json, classification);
        ASSERT_TRUE(done) << done.error();
    }
};

TEST_F(MemoryStoreTest, SchemaTextsKeepTheirGoldenChecksums) {
    for (const auto& [version, checksum] : GOLDEN_CHECKSUMS) {
        SCOPED_TRACE(version);
        EXPECT_EQ(schema_checksum(schema_text(version)), checksum);
    }
    EXPECT_TRUE(schema_text(0).empty());
    EXPECT_TRUE(schema_text(SCHEMA_VERSION_COUNT + 1).empty());
    // The repair passes re-create version 4's items with its own statements.
    EXPECT_NE(schema_text(4).find(proof_authority_column_sql()), std::string_view::npos);
    EXPECT_NE(schema_text(4).find(legacy_claim_table_sql()), std::string_view::npos);
}

TEST_F(MemoryStoreTest, NewFileReachesTheLatestVersionPrivately) {
    auto store = open_store();
    EXPECT_EQ(mode_bits(path()), 0600u);
    auto& db = store.connection();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_schema_migrations"), SCHEMA_VERSION_COUNT);
    for (const auto& [version, checksum] : GOLDEN_CHECKSUMS) {
        SCOPED_TRACE(version);
        EXPECT_EQ(text(db, "SELECT checksum FROM memory_schema_migrations WHERE version = " + std::to_string(version)),
                  checksum);
    }
    EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(db, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(count(db, "PRAGMA secure_delete"), 1);
    // No sign-in table, so nothing is staged for a claim.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_legacy_claim_state"), 0);

    const std::vector<std::pair<std::string, std::string>> items = {
        {"table", "memory_records"}, {"table", "memory_record_versions"}, {"table", "memory_events"},
        {"table", "memory_conflicts"}, {"table", "memory_agent_shares"}, {"table", "memory_cognition_jobs"},
        {"table", "memory_receipts"}, {"table", "memory_event_candidates"}, {"table", "memory_event_collisions"},
        {"table", "memory_sealed_fields"}, {"table", "memory_legacy_claim_state"}, {"table", "memory_node_edges"},
        {"table", "memory_node_embeddings"}, {"table", "memory_node_context_boundaries"},
        {"table", "memory_node_cognition_tasks"}, {"table", "memory_node_runtime_state"},
        {"table", "memory_node_events"}, {"table", "wiki_item_versions"}, {"table", "wiki_items"},
        {"table", "wiki_requests"}, {"table", "memory_seal_provenance"}, {"table", "session_sources"},
        {"table", "session_seals"}, {"table", "runtime_sessions"}, {"table", "runtime_session_turns"},
        {"table", "runtime_session_fts"}, {"index", "idx_memory_records_retrieval"},
        {"index", "idx_memory_records_freshness"}, {"index", "idx_memory_records_graph_page"},
        {"index", "idx_memory_events_memory"}, {"index", "idx_memory_cognition_pending"},
        {"index", "idx_memory_cognition_agent_pending"}, {"index", "idx_memory_event_candidates_event"},
        {"index", "idx_memory_event_collisions_event"}, {"index", "idx_memory_sealed_fields_record"},
        {"index", "idx_memory_node_edges_from"}, {"index", "idx_memory_node_edges_to"},
        {"index", "idx_memory_node_edges_page"}, {"index", "idx_memory_node_embeddings_source"},
        {"index", "idx_memory_node_embeddings_type"}, {"index", "idx_memory_node_context_boundaries_active"},
        {"index", "idx_memory_node_cognition_ready"}, {"index", "idx_memory_node_events_type_time"},
        {"index", "idx_memory_node_events_conversation"}, {"index", "wiki_item_versions_item_revision"},
        {"index", "idx_wiki_items_projection"}, {"index", "runtime_sessions_updated"},
        {"index", "runtime_turns_session"}, {"index", "idx_memory_event_candidates_receipt"},
        {"table", "memory_search_docs"}, {"table", "memory_search_text"}, {"table", "memory_search_queue"},
        {"index", "idx_memory_records_visibility"}, {"trigger", "memory_search_queue_insert"},
        {"trigger", "memory_search_queue_update"}, {"trigger", "memory_search_queue_delete"},
    };
    for (const auto& [type, name] : items) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = '" + type + "' AND name = '" + name + "'"),
                  1);
    }
    // The owner receipt read of every write finds a receipt's candidates
    // through the index, not by scanning every candidate row.
    const auto plan = db.query_all(
        "EXPLAIN QUERY PLAN SELECT 1 FROM memory_event_candidates WHERE receipt_id = 'receipt.1'",
        [](const storage::Statement& s) { return s.column_text(3); });
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->size(), 1U);
    EXPECT_NE(plan->front().find("idx_memory_event_candidates_receipt"), std::string::npos) << plan->front();
    // Later columns stand at the end of their tables.
    EXPECT_EQ(text(db, "SELECT name FROM pragma_table_info('memory_records') ORDER BY cid DESC LIMIT 1"),
              "field_classification");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('memory_records')"), 25);
    EXPECT_EQ(text(db, "SELECT name FROM pragma_table_info('memory_cognition_jobs') ORDER BY cid DESC LIMIT 1"),
              "error_text");
    EXPECT_EQ(text(db, "SELECT name FROM pragma_table_info('memory_node_cognition_tasks') ORDER BY cid DESC LIMIT 1"),
              "source_occurred_at");
    // The receipt column's CHECK holds.
    EXPECT_FALSE(db.exec("INSERT INTO memory_receipts (receipt_id, action, status, proof_json, created_at,"
                         " proof_authority) VALUES ('r', 'a', 's', '{}', 'now', 'other')"));

    // The transcript index is contentless and still deletes its rows.
    exec(db, "INSERT INTO runtime_session_fts (rowid, text) VALUES (7, 'alpha beta')");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runtime_session_fts WHERE runtime_session_fts MATCH 'alpha'"), 1);
    exec(db, "DELETE FROM runtime_session_fts WHERE rowid = 7");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runtime_session_fts WHERE runtime_session_fts MATCH 'alpha'"), 0);
}

// Every version and repair pass of an open counts as one step for the
// start-up window (the first open after an upgrade can go over every stored
// memory), from an older layout and from a new file alike, and the report
// ends when the open does.
TEST_F(MemoryStoreTest, AnOpenCountsItsVersionsAndRepairPassesAsSteps) {
    const std::string step(MEMORY_SCHEMA_STEP);
    for (const bool older : {true, false}) {
        SCOPED_TRACE(older ? "an older layout" : "a new file");
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
        if (older) {
            auto db = raw(path());
            older_layout(db, 4);
        }
        talix::test::StepReports reports;
        { auto store = open_store(); }
        EXPECT_EQ(reports.counts(step), talix::test::StepReports::every_count_to(SCHEMA_VERSION_COUNT + 7));
        EXPECT_EQ(step_progress::current(), std::nullopt);
    }
}

TEST_F(MemoryStoreTest, OpeningAnUpToDateFileWritesNothing) {
    { auto first = open_store(); }
    const std::string before = file_bytes(path());
    auto applied_before = raw(path()).query_all("SELECT applied_at FROM memory_schema_migrations ORDER BY version",
                                                [](const storage::Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(applied_before);
    {
        auto second = open_store();
        EXPECT_EQ(count(second.connection(), "SELECT total_changes()"), 0);
        auto applied_after = second.connection().query_all(
            "SELECT applied_at FROM memory_schema_migrations ORDER BY version",
            [](const storage::Statement& s) { return s.column_text(0); });
        ASSERT_TRUE(applied_after);
        EXPECT_EQ(*applied_after, *applied_before);
    }
    EXPECT_EQ(file_bytes(path()), before);
}

TEST_F(MemoryStoreTest, EveryOpenTightensThePermissionBits) {
    { raw(path()); }
    ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
    { auto store = open_store(); }
    EXPECT_EQ(mode_bits(path()), 0600u);
    ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
    { auto store = open_store(); }
    EXPECT_EQ(mode_bits(path()), 0600u);
}

TEST_F(MemoryStoreTest, OpenFailsWithSqliteOrSystemMessages) {
    // A folder that does not exist is never created.
    auto missing = MemoryStore::open(m_dir->file("absent/talix.db"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(m_dir->file("absent")));
    // A file that is no database.
    ASSERT_TRUE(m_dir->write_file("talix.db", std::string(4096, 'x')));
    auto garbage = MemoryStore::open(path());
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), "file is not a database");
}

TEST_F(MemoryStoreTest, ChecksumDriftStopsTheOpenAfterApplyingWhatIsMissingBelow) {
    for (const int version : {3, 4, 10}) {
        SCOPED_TRACE(version);
        std::filesystem::remove(path());
        std::filesystem::remove(path() + "-wal");
        std::filesystem::remove(path() + "-shm");
        { auto store = open_store(); }
        {
            auto db = raw(path());
            exec(db, "UPDATE memory_schema_migrations SET checksum = '" + std::string(64, 'a') +
                         "' WHERE version = " + std::to_string(version));
            exec(db, "DELETE FROM memory_schema_migrations WHERE version = 1");
        }
        auto reopened = MemoryStore::open(path());
        ASSERT_FALSE(reopened);
        EXPECT_EQ(reopened.error(), "memory migration checksum drift for version " + std::to_string(version));
        auto db = raw(path());
        EXPECT_EQ(text(db, "SELECT checksum FROM memory_schema_migrations WHERE version = 1"), GOLDEN_CHECKSUMS.at(1));
        EXPECT_EQ(text(db, "SELECT checksum FROM memory_schema_migrations WHERE version = " + std::to_string(version)),
                  std::string(64, 'a'));
    }
}

// The opening for work that comes back every few seconds runs the
// migrations once for the file as it is: a change of the ledger's data alone
// (a drifted checksum) is not looked at again, a changed schema or a new file
// in the old one's place is; the plain open checks every time.
TEST_F(MemoryStoreTest, TheOnceMigratedOpenChecksAgainOnlyForAnotherSchemaOrFile) {
    ASSERT_TRUE(MemoryStore::open_migrated_once(path()));
    const auto drift = [&] {
        auto db = raw(path());
        exec(db, "UPDATE memory_schema_migrations SET checksum = '" + std::string(64, 'a') + "' WHERE version = 10");
    };
    const std::string drifted = "memory migration checksum drift for version 10";
    drift();
    auto skipped = MemoryStore::open_migrated_once(path());
    ASSERT_TRUE(skipped) << skipped.error();
    auto plain = MemoryStore::open(path());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), drifted);

    {
        auto db = raw(path());
        exec(db, "CREATE TABLE made_elsewhere (x)");
    }
    auto checked = MemoryStore::open_migrated_once(path());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), drifted);
    // A failed run leaves nothing remembered: the next open checks again.
    auto again = MemoryStore::open_migrated_once(path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), drifted);

    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
    auto fresh = MemoryStore::open_migrated_once(path());
    ASSERT_TRUE(fresh) << fresh.error();
    auto db = raw(path());
    EXPECT_EQ(text(db, "SELECT checksum FROM memory_schema_migrations WHERE version = 10"), GOLDEN_CHECKSUMS.at(10));
}

// The once-migrated opening hands back the connection the last store of the
// same file left, with its settings, unless it was left busy or with a
// temporary table, the file was replaced, or close_kept closed it. The
// connection that ran the migrations is kept too: the full-text index's own
// statements, which its writes leave open, end with the session index's
// schema step made after them.
TEST_F(MemoryStoreTest, TheOnceMigratedOpenReusesTheConnectionOfTheSameFile) {
    std::uint64_t serial = 0;
    {
        auto migrating = MemoryStore::open_migrated_once(path());
        ASSERT_TRUE(migrating) << migrating.error();
        serial = migrating->connection().serial();
    }
    {
        auto first = MemoryStore::open_migrated_once(path());
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->connection().reused());
        EXPECT_EQ(first->connection().serial(), serial);
    }
    {
        auto again = MemoryStore::open_migrated_once(path());
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->connection().reused());
        EXPECT_EQ(again->connection().serial(), serial);
        auto& db = again->connection();
        EXPECT_EQ(db.query_one("PRAGMA secure_delete", [](const storage::Statement& r) { return r.column_int64(0); })
                      .value().value_or(-1),
                  1);
        EXPECT_EQ(db.query_one("PRAGMA foreign_keys", [](const storage::Statement& r) { return r.column_int64(0); })
                      .value().value_or(-1),
                  1);
        EXPECT_EQ(db.query_one("PRAGMA busy_timeout", [](const storage::Statement& r) { return r.column_int64(0); })
                      .value().value_or(-1),
                  5000);
    }
    ::chmod(path().c_str(), 0644);
    {
        auto mode_checked = MemoryStore::open_migrated_once(path());
        ASSERT_TRUE(mode_checked) << mode_checked.error();
        EXPECT_TRUE(mode_checked->connection().reused());
        struct stat st{};
        ASSERT_EQ(::stat(path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    {
        // A file already private is not written: a chmod would move its
        // change time on every open (every scheduler tick).
        struct stat before{};
        ASSERT_EQ(::stat(path().c_str(), &before), 0);
        // Past the step of the clock file times are taken from, so a write
        // here would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto again = MemoryStore::open_migrated_once(path());
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->connection().reused());
        struct stat after{};
        ASSERT_EQ(::stat(path().c_str(), &after), 0);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    }

    struct Case {
        const char* what;
        std::function<void(storage::Connection&)> leave;
        std::function<void()> after_drop;
    };
    const Case cases[] = {
        {"temporary table left", [](storage::Connection& db) { ASSERT_TRUE(db.exec("CREATE TEMP TABLE t (x)")); },
         [] {}},
        {"transaction left open", [](storage::Connection& db) { ASSERT_TRUE(db.exec("BEGIN")); }, [] {}},
        {"closed by close_kept", [](storage::Connection&) {}, [&] { storage::close_kept(path()); }},
        {"file replaced", [](storage::Connection&) {},
         [&] {
             for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto store = MemoryStore::open_migrated_once(path());
            ASSERT_TRUE(store) << store.error();
            serial = store->connection().serial();
            c.leave(store->connection());
        }
        c.after_drop();
        auto next = MemoryStore::open_migrated_once(path());
        ASSERT_TRUE(next) << next.error();
        EXPECT_FALSE(next->connection().reused());
        EXPECT_NE(next->connection().serial(), serial);
        // The ledger is there, on the file the path names now.
        auto db = raw(path());
        EXPECT_EQ(text(db, "SELECT checksum FROM memory_schema_migrations WHERE version = 10"), GOLDEN_CHECKSUMS.at(10));
    }
}

TEST_F(MemoryStoreTest, RepairPassesRestoreWhatVersionFourMadeAndNothingElse) {
    {
        auto db = raw(path());
        older_layout(db, 3);
        exec(db, "INSERT INTO memory_receipts (receipt_id, action, status, proof_json, created_at)"
                 " VALUES ('receipt.old', 'write', 'applied', '{}', '2025-01-01T00:00:00Z')");
        // Version 4 recorded but its items lost.
        record_version(db, 4);
        for (int version = 5; version <= 10; ++version) {
            exec(db, std::string(schema_text(version)));
            record_version(db, version);
        }
    }
    auto store = open_store();
    auto& db = store.connection();
    EXPECT_EQ(text(db, "SELECT proof_authority FROM memory_receipts WHERE receipt_id = 'receipt.old'"),
              "legacy_unclassified");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'memory_legacy_claim_state'"), 1);
    EXPECT_EQ(text(db, "SELECT applied_at FROM memory_schema_migrations WHERE version = 4"),
              "2025-01-01T00:00:00.000Z");
}

TEST_F(MemoryStoreTest, VersionThreeQuarantinesWhatCameBeforeIt) {
    {
        auto db = raw(path());
        older_layout(db, 2);
        insert_record(db, "memory.std", "standard", R"({"sourceKind":"chat"})");
        insert_record(db, "memory.secret", "sensitive", R"({"sourceKind":"chat"})");
        exec(db, R"(INSERT INTO memory_record_versions VALUES
            ('memory.std', 1, 'hash.memory.std', '{"memoryId":"memory.std","fieldClassification":"standard"}',
             'event.memory.std', '2025-01-01T00:00:00Z'),
            ('memory.std', 0, 'hash.old', '{"memoryId":"memory.std"}', 'event.old', '2024-01-01T00:00:00Z'),
            ('memory.secret', 1, 'hash.memory.secret', '{"memoryId":"memory.secret","fieldClassification":"sensitive"}',
             'event.memory.secret', '2025-01-01T00:00:00Z'))");
        exec(db, R"(INSERT INTO memory_events VALUES
            ('event.memory.std', 'memory.std', 'upsert', 1, 'hash.memory.std', '{}', 'receipt.1', '2025-01-03T00:00:00Z'),
            ('event.unversioned', 'memory.std', 'upsert', 9, 'hash.none', '{}', 'receipt.2', '2025-01-04T00:00:00Z'))");
        exec(db, R"(INSERT INTO memory_agent_shares (agent_id, sharing_enabled, scopes_json, updated_at) VALUES
            ('agent.a', 1, '["project:x"]', '2025-01-01T00:00:00Z'))");
        exec(db, R"(INSERT INTO memory_cognition_jobs (job_id, kind, payload_json, input_hash, status, created_at,
            completed_at, agent_id) VALUES
            ('job.blank', 'summarize', '{}', 'h', 'queued', '2025-01-05T00:00:00Z', NULL, '  '),
            ('job.done', 'summarize', '{}', 'h', 'queued', '2025-01-05T00:00:00Z', '2025-01-06T00:00:00Z', ''),
            ('job.bound', 'summarize', '{}', 'h', 'queued', '2025-01-05T00:00:00Z', NULL, 'agent.a'),
            ('job.finished', 'summarize', '{}', 'h', 'completed', '2025-01-05T00:00:00Z', NULL, ''))");
    }
    auto store = open_store();
    auto& db = store.connection();
    EXPECT_EQ(text(db, "SELECT field_classification FROM memory_records WHERE memory_id = 'memory.std'"), "restricted");
    EXPECT_EQ(text(db, "SELECT field_classification FROM memory_records WHERE memory_id = 'memory.secret'"),
              "sensitive");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_record_versions"
                        " WHERE json_extract(record_json, '$.fieldClassification') = 'restricted'"),
              2);
    EXPECT_EQ(text(db, "SELECT json_extract(record_json, '$.fieldClassification') FROM memory_record_versions"
                       " WHERE memory_id = 'memory.secret'"),
              "sensitive");
    EXPECT_EQ(text(db, "SELECT sharing_enabled || '|' || scopes_json || '|' || policy_revision || '|' ||"
                       " updated_by_principal_id || '|' || updated_by_device_id FROM memory_agent_shares"),
              "0|[]|1|principal.legacy.quarantine|device.legacy.quarantine");

    struct Job {
        std::string id, status_and_error;
    };
    for (const Job& job : std::vector<Job>{
             {"job.blank", "quarantined|legacy cognition job has no authenticated agent binding|2025-01-05T00:00:00Z"},
             {"job.done", "quarantined|legacy cognition job has no authenticated agent binding|2025-01-06T00:00:00Z"},
             {"job.bound", "queued||"},
             {"job.finished", "completed||"},
         }) {
        SCOPED_TRACE(job.id);
        EXPECT_EQ(text(db, "SELECT status || '|' || COALESCE(error_text, '') || '|' || COALESCE(completed_at, '')"
                           " FROM memory_cognition_jobs WHERE job_id = '" + job.id + "'"),
                  job.status_and_error);
    }
    // One candidate, for the event whose version is stored.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_event_candidates"), 1);
    EXPECT_EQ(text(db, "SELECT event_id || '|' || content_hash || '|' || memory_id || '|' || revision || '|' ||"
                       " field_classification || '|' || disposition || '|' || COALESCE(conflict_id, 'null') || '|' ||"
                       " receipt_id || '|' || created_at || '|' ||"
                       " json_extract(record_json, '$.fieldClassification') FROM memory_event_candidates"),
              "event.memory.std|hash.memory.std|memory.std|1|restricted|accepted|null|receipt.1|"
              "2025-01-03T00:00:00Z|restricted");
    // The sensitive record predates seal provenance: repair pass d names it.
    EXPECT_EQ(text(db, "SELECT sealed_by || '|' || sealed_at FROM memory_seal_provenance"),
              "legacy-automatic|2025-02-02T00:00:00Z");
}

TEST_F(MemoryStoreTest, SealProvenanceIsBackfilledForSensitiveRecordsOnly) {
    struct Case {
        std::string id, classification, provenance;
        std::optional<std::string> sealed_by;
    };
    const std::vector<Case> cases = {
        {"m.brain", "sensitive", R"({"sourceKind":"agent_brain_contribute","originAgentId":"agent.x"})", "agent:agent.x"},
        {"m.journal", "sensitive", R"({"sourceKind":"agent_session_journal","originAgentId":"agent.y"})",
         "agent:agent.y"},
        {"m.empty", "sensitive", R"({"sourceKind":"agent_brain_contribute","originAgentId":""})", "legacy-automatic"},
        {"m.null", "sensitive", R"({"sourceKind":"agent_brain_contribute","originAgentId":null})", "legacy-automatic"},
        {"m.chat", "sensitive", R"({"sourceKind":"chat","originAgentId":"agent.z"})", "legacy-automatic"},
        {"m.standard", "standard", R"({"sourceKind":"agent_brain_contribute","originAgentId":"agent.x"})",
         std::nullopt},
        // Regression: a tombstone was given a row at every start, so the
        // row a transfer's rollback removed with its record came back.
        {"m.tombstone", "sensitive", R"({"sourceKind":"agent_brain_contribute","originAgentId":"agent.x"})",
         std::nullopt},
    };
    {
        auto store = open_store();
        for (const Case& c : cases) insert_record(store.connection(), c.id, c.classification, c.provenance);
        exec(store.connection(), "UPDATE memory_records SET tombstone = 1 WHERE memory_id = 'm.tombstone'");
        // An existing row is never replaced.
        exec(store.connection(),
             "INSERT INTO memory_seal_provenance (memory_id, sealed_by, sealed_at) VALUES ('m.chat', 'owner', '2020-01-01T00:00:00Z')");
    }
    auto store = open_store();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto sealed_by = text(store.connection(), "SELECT sealed_by FROM memory_seal_provenance WHERE memory_id = '" +
                                                      c.id + "'");
        EXPECT_EQ(sealed_by, c.id == "m.chat" ? std::optional<std::string>("owner") : c.sealed_by);
    }
    EXPECT_EQ(text(store.connection(), "SELECT sealed_at FROM memory_seal_provenance WHERE memory_id = 'm.brain'"),
              "2025-02-02T00:00:00Z");
}

TEST_F(MemoryStoreTest, WorkspaceRunStagesTheLegacyClaimOnce) {
    struct Case {
        std::string name;
        std::optional<std::string> account_row;  // signed_in, account_id; none: no "default" row
        int records;
        std::optional<std::string> claimable;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"signed in with records", "1, 42", 3, "account.42", "pending"},
        {"signed in without records", "1, 42", 0, "account.42", "no_data"},
        {"signed out", "0, 42", 3, std::nullopt, "pending"},
        {"no account id", "1, 0", 3, std::nullopt, "pending"},
        {"null account id", "1, NULL", 0, std::nullopt, "no_data"},
        {"no default row", std::nullopt, 1, std::nullopt, "pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path());
        std::filesystem::remove(path() + "-wal");
        std::filesystem::remove(path() + "-shm");
        auto db = raw(path());
        older_layout(db, 2);
        for (int i = 0; i < c.records; ++i) insert_record(db, "m." + std::to_string(i), "standard", "{}");
        exec(db, "CREATE TABLE account_state (id TEXT PRIMARY KEY, signed_in INTEGER NOT NULL, account_id INTEGER)");
        if (c.account_row) exec(db, "INSERT INTO account_state VALUES ('default', " + *c.account_row + ")");
        exec(db, "INSERT INTO account_state VALUES ('other', 1, 7)");

        auto ran = memory::migrations::apply(db);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(text(db, "SELECT claim_id || '|' || COALESCE(claimable_account_ref, 'null') || '|' ||"
                           " COALESCE(claimed_account_ref, 'null') || '|' || status || '|' || standard_record_count ||"
                           " '|' || retained_private_count || '|' || COALESCE(receipt_hash, started_at, completed_at,"
                           " 'null') FROM memory_legacy_claim_state"),
                  "legacy-v4|" + c.claimable.value_or("null") + "|null|" + c.status + "|0|0|null");
        const auto updated_at = text(db, "SELECT updated_at FROM memory_legacy_claim_state");

        // A later run with another sign-in leaves the row as it was.
        exec(db, "DELETE FROM account_state; INSERT INTO account_state VALUES ('default', 1, 99)");
        const std::int64_t changes_before = count(db, "SELECT total_changes()");
        ASSERT_TRUE(memory::migrations::apply(db));
        EXPECT_EQ(count(db, "SELECT total_changes()"), changes_before);
        EXPECT_EQ(text(db, "SELECT COALESCE(claimable_account_ref, 'null') || '|' || status || '|' || updated_at"
                           " FROM memory_legacy_claim_state"),
                  c.claimable.value_or("null") + "|" + c.status + "|" + updated_at.value_or(""));
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_legacy_claim_state"), 1);
    }
}

TEST_F(MemoryStoreTest, TransactionFrameKeepsOrUndoesExactlyItsOwnWork) {
    auto store = open_store();
    auto insert = [](storage::Connection& db, const std::string& id) {
        return db.execute("INSERT INTO memory_seal_provenance (memory_id, sealed_by, sealed_at) VALUES (?1, 'owner', 'now')", id);
    };
    auto rows = [&] {
        auto ids = store.connection().query_all("SELECT memory_id FROM memory_seal_provenance ORDER BY memory_id",
                                                [](const storage::Statement& s) { return s.column_text(0); });
        return ids ? *ids : std::vector<std::string>{"<error>"};
    };

    // A top-level operation that fails leaves no trace.
    auto failed = store.with_immediate_transaction([&](storage::Connection& db) -> Result<int> {
        TRY(insert(db, "top.failed"));
        return fail("refused");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "refused");
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(store.connection().is_autocommit());

    // A failing nested frame undoes only itself; the outer one commits.
    auto outer = store.with_immediate_transaction([&](storage::Connection& db) -> Result<std::string> {
        TRY(insert(db, "outer.kept"));
        auto inner = store.with_immediate_transaction([&](storage::Connection& inner_db) -> Result<int> {
            TRY(insert(inner_db, "inner.undone"));
            return fail("inner refused");
        });
        EXPECT_FALSE(inner);
        auto kept = store.with_immediate_transaction([&](storage::Connection& inner_db) -> Result<int> {
            TRY(insert(inner_db, "inner.kept"));
            return 1;
        });
        EXPECT_TRUE(kept);
        return std::string("done");
    });
    ASSERT_TRUE(outer) << outer.error();
    EXPECT_EQ(*outer, "done");
    EXPECT_EQ(rows(), (std::vector<std::string>{"inner.kept", "outer.kept"}));

    // An inner success is undone when the outer frame fails.
    auto undone = store.with_immediate_transaction([&](storage::Connection& db) -> Result<int> {
        auto inner = store.with_immediate_transaction(
            [&](storage::Connection& inner_db) -> Result<int> {
                TRY(insert(inner_db, "inner.lost"));
                return 1;
            });
        EXPECT_TRUE(inner);
        TRY(insert(db, "inner.kept"));  // primary key: fails
        return 1;
    });
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), "UNIQUE constraint failed: memory_seal_provenance.memory_id");
    EXPECT_EQ(rows(), (std::vector<std::string>{"inner.kept", "outer.kept"}));

    // Inside the caller's own transaction the frame is a savepoint.
    exec(store.connection(), "BEGIN");
    auto in_callers = store.with_immediate_transaction([&](storage::Connection& db) -> Result<int> {
        TRY(insert(db, "callers"));
        return 1;
    });
    ASSERT_TRUE(in_callers);
    EXPECT_FALSE(store.connection().is_autocommit());
    exec(store.connection(), "ROLLBACK");
    EXPECT_EQ(rows(), (std::vector<std::string>{"inner.kept", "outer.kept"}));
}

TEST_F(MemoryStoreTest, AWriterWaitsForAnotherConnectionsWriteLock) {
    auto store = open_store();
    auto other = raw(path());
    exec(other, "BEGIN IMMEDIATE");
    exec(other, "INSERT INTO memory_seal_provenance (memory_id, sealed_by, sealed_at) VALUES ('first', 'owner', 'now')");
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(other.exec("COMMIT"));
    });
    auto written = store.with_immediate_transaction([](storage::Connection& db) -> Result<std::int64_t> {
        TRY(db.exec("INSERT INTO memory_seal_provenance (memory_id, sealed_by, sealed_at) VALUES ('second', 'owner', 'now')"));
        auto row = TRY(db.query_one("SELECT COUNT(*) FROM memory_seal_provenance",
                                    [](const storage::Statement& s) { return s.column_int64(0); }));
        return row.value_or(0);
    });
    releaser.join();
    ASSERT_TRUE(written) << written.error();
    // The frame began after the other writer committed, so it saw its row.
    EXPECT_EQ(*written, 2);
}

TEST_F(MemoryStoreTest, ProcessesRacingAFirstOpenAllSucceed) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(path());
        std::filesystem::remove(path() + "-wal");
        std::filesystem::remove(path() + "-shm");
        std::vector<talix::test::ChildProcess> children;
        for (int i = 0; i < 4; ++i) {
            talix::test::SpawnOptions options;
            options.argv = {talix::test::in_build_tree(TALIX_MEMORY_LEDGER_CRASH_HELPER), "open", path()};
            auto child = talix::test::ChildProcess::spawn(options);
            ASSERT_TRUE(child) << child.error();
            children.push_back(std::move(*child));
        }
        for (auto& child : children) {
            auto status = child.wait_exit(std::chrono::seconds(120));
            ASSERT_TRUE(status) << status.error();
            EXPECT_EQ(*status, 0) << talix::test::describe_wait_status(*status);
        }
        auto db = raw(path());
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_schema_migrations"), SCHEMA_VERSION_COUNT);
    }
}

TEST_F(MemoryStoreTest, AProcessStoppedInsideOrBetweenVersionsLeavesWholeVersions) {
    struct Case {
        std::string failpoint;
        std::int64_t recorded;
    };
    for (const Case& c : std::vector<Case>{{"memory_migrations.version_applied", 0},
                                           {"memory_migrations.version_committed", 1}}) {
        SCOPED_TRACE(c.failpoint);
        std::filesystem::remove(path());
        std::filesystem::remove(path() + "-wal");
        std::filesystem::remove(path() + "-shm");
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_MEMORY_LEDGER_CRASH_HELPER), "open", path()}, c.failpoint,
            failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        {
            auto db = raw(path());
            EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_schema_migrations"), c.recorded);
            EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'memory_records'"), c.recorded);
        }
        auto store = open_store();
        EXPECT_EQ(count(store.connection(), "SELECT COUNT(*) FROM memory_schema_migrations"), SCHEMA_VERSION_COUNT);
    }
}

}  // namespace store_test
}  // namespace talix::memory::ledger
