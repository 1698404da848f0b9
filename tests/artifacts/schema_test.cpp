// The artifact schema versions, their checksums, the move of ownerless rows
// into quarantine, the row readers and the blob root checks, on real SQLite
// files.
#include <filesystem>
#include <fstream>

#include "artifacts/migrations.h"
#include "store_fixture.h"

namespace talix::artifacts {
namespace schema_test {

namespace fs = std::filesystem;
using testing_support::ArtifactStoreTest;
using testing_support::make_record;
using testing_support::OWNER;

using SchemaTest = ArtifactStoreTest;

TEST_F(SchemaTest, OpeningCreatesEveryTableAndRecordsEveryVersionOnce) {
    for (const char* table : {"artifact_records", "artifact_revisions", "artifact_conflicts", "artifact_blob_manifests",
                              "artifact_blob_chunks", "artifact_legacy_quarantine_records",
                              "artifact_legacy_quarantine_revisions", "artifact_legacy_quarantine_conflicts",
                              "artifact_legacy_quarantine_blob_manifests", "artifact_legacy_quarantine_blob_chunks"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '") + table +
                        "'"),
                  1);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_schema_migrations"), migrations::LATEST_VERSION);
    for (int version = 1; version <= migrations::LATEST_VERSION; ++version) {
        auto checksum = store().connection().query_one(
            "SELECT checksum FROM artifact_schema_migrations WHERE version = ?1",
            [](const storage::Statement& row) { return row.column_text(0); }, version);
        ASSERT_TRUE(checksum && *checksum);
        EXPECT_EQ(**checksum, migrations::hex_sha256(migrations::script(version)));
    }
    const auto applied = [&] {
        return store().connection().query_all("SELECT applied_at FROM artifact_schema_migrations ORDER BY version",
                                              [](const storage::Statement& row) { return row.column_text(0); });
    };
    const auto before = applied();
    auto again = ArtifactStore::open(database(), blob_root());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(applied(), before);
    // The owner check of the live tables refuses a malformed owner.
    EXPECT_FALSE(store().connection().exec(
        "INSERT INTO artifact_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_size, "
        "chunk_count, manifest_json, status, created_at, updated_at) VALUES ('account.01', 'b', 's', 1, 1, 1, '{}', "
        "'pending', 'c', 'u')"));
}

TEST_F(SchemaTest, ChecksumDriftStopsOpeningAndLeavesLaterVersionsUntouched) {
    ASSERT_TRUE(store().connection().exec("UPDATE artifact_schema_migrations SET checksum = 'x' WHERE version = 2"));
    ASSERT_TRUE(store().connection().exec("DELETE FROM artifact_schema_migrations WHERE version = 4"));
    auto reopened = ArtifactStore::open(database(), blob_root());
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(), "artifact migration checksum drift for version 2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_schema_migrations WHERE version = 4"), 0);
}

// A database of the third version, written before owners were enforced.
TEST_F(SchemaTest, VersionFourQuarantinesOwnerlessRowsAndKeepsValidOnes) {
    const fs::path legacy = m_workspace / "system" / "legacy.db";
    {
        auto db = storage::Connection::open(legacy.string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->apply_recipe());
        ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS artifact_schema_migrations (version INTEGER PRIMARY KEY, "
                             "checksum TEXT NOT NULL, applied_at TEXT NOT NULL)"));
        for (int version = 1; version <= 3; ++version) {
            ASSERT_TRUE(migrations::apply_version(*db, version, migrations::script(version)));
        }
        const char* insert_record =
            "INSERT INTO artifact_records (artifact_id, kind, title, tags_json, blocks_json, provenance_json, "
            "content_hash, revision, created_at, updated_at, owner_account_ref) VALUES (?1, '\"file\"', 'T', '[]', "
            "'[]', '{\"sourceKind\":\"s\"}', 'h', 1, 'c', 'u', ?2)";
        ASSERT_TRUE(db->execute(insert_record, "kept", "account.42"));
        ASSERT_TRUE(db->execute(insert_record, "no-owner", nullptr));
        ASSERT_TRUE(db->execute(insert_record, "leading-zero", "account.042"));
        ASSERT_TRUE(db->execute(insert_record, "twenty-digits", "account.12345678901234567890"));
        const char* insert_revision =
            "INSERT INTO artifact_revisions (artifact_id, revision, content_hash, record_json, created_at, "
            "owner_account_ref) VALUES (?1, 1, 'h', '{}', 'c', ?2)";
        ASSERT_TRUE(db->execute(insert_revision, "kept", "account.42"));
        ASSERT_TRUE(db->execute(insert_revision, "orphan", "account.42"));
        ASSERT_TRUE(db->exec(
            "INSERT INTO artifact_blob_manifests (blob_id, sha256, byte_length, chunk_size, chunk_count, "
            "manifest_json, status, created_at, updated_at, owner_account_ref) VALUES ('b1', 's', 1, 1, 1, '{}', "
            "'complete', 'c', 'u', 'account.42'), ('b2', 's', 1, 1, 1, '{}', 'pending', 'c', 'u', NULL)"));
        ASSERT_TRUE(db->exec(
            "INSERT INTO artifact_blob_chunks (blob_id, chunk_index, sha256, byte_length, stored_path, created_at) "
            "VALUES ('b1', 0, 's', 1, '/old/b1', 'c'), ('b2', 0, 's', 1, '/old/b2', 'c')"));
    }
    auto opened = ArtifactStore::open(legacy, blob_root());
    ASSERT_TRUE(opened) << opened.error();
    auto& db = opened->connection();
    const auto texts = [&](std::string_view sql) {
        auto rows = db.query_all(sql, [](const storage::Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<std::string>{};
    };
    EXPECT_EQ(texts("SELECT artifact_id FROM artifact_records"), std::vector<std::string>{"kept"});
    EXPECT_EQ(texts("SELECT artifact_id || ':' || quarantine_reason FROM artifact_legacy_quarantine_records "
                    "ORDER BY artifact_id"),
              (std::vector<std::string>{"leading-zero:missing-authenticated-owner",
                                        "no-owner:missing-authenticated-owner",
                                        "twenty-digits:missing-authenticated-owner"}));
    EXPECT_EQ(texts("SELECT artifact_id FROM artifact_revisions"), std::vector<std::string>{"kept"});
    EXPECT_EQ(texts("SELECT artifact_id || ':' || quarantine_reason FROM artifact_legacy_quarantine_revisions"),
              std::vector<std::string>{"orphan:owner-record-binding-missing"});
    EXPECT_EQ(texts("SELECT blob_id || ':' || status FROM artifact_blob_manifests"),
              std::vector<std::string>{"b1:pending"});
    EXPECT_EQ(texts("SELECT blob_id || ':' || quarantine_reason FROM artifact_legacy_quarantine_blob_chunks "
                    "ORDER BY blob_id"),
              (std::vector<std::string>{"b1:legacy-unscoped-storage-path", "b2:manifest-missing-authenticated-owner"}));
    EXPECT_EQ(texts("SELECT COUNT(*) FROM artifact_blob_chunks"), std::vector<std::string>{"0"});
    // The surviving record still reads, with every column.
    auto kept = opened->read_scoped("kept", std::string(OWNER));
    ASSERT_TRUE(kept && *kept) << (kept ? "absent" : kept.error());
    EXPECT_EQ((*kept)->title, "T");
    EXPECT_EQ((*kept)->kind, ArtifactKind::file);
}

TEST_F(SchemaTest, DeletingARecordOrManifestCascadesToItsRows) {
    ASSERT_TRUE(store().write_scoped(ArtifactWriteRequest{.record = make_record("a", "A", 1)}, owner()));
    auto newer = make_record("a", "A", 1);
    newer.title = "B";
    ASSERT_TRUE(store().write_scoped(
        ArtifactWriteRequest{.record = testing_support::rehashed(newer), .expected_revision = 1}, owner()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts"), 1);
    ASSERT_TRUE(store().connection().exec("DELETE FROM artifact_records"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts"), 0);
}

TEST_F(SchemaTest, RowReaderParsesJsonColumnsAndNamesTheFailingOne) {
    ASSERT_TRUE(store().write_scoped(ArtifactWriteRequest{.record = make_record("a", "A", 1)}, owner()));
    struct Case {
        std::string update;
        std::string error_start;  // empty: the read succeeds
    };
    const std::vector<Case> cases = {
        {"kind = 'attachment'", "Conversion error from type Text at index: 1, "},
        {"kind = '\"attachment\"', tombstone = 2", ""},
        {"tags_json = '{}'", "Conversion error from type Text at index: 4, "},
        {"blocks_json = '[{\"blockId\":\"b\"}]'", "Conversion error from type Text at index: 6, "},
        {"provenance_json = '3'", "Conversion error from type Text at index: 7, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        ASSERT_TRUE(store().connection().exec(
            "UPDATE artifact_records SET kind = '\"document\"', tags_json = '[]', blocks_json = '[]', "
            "provenance_json = '{\"sourceKind\":\"s\"}', tombstone = 0"));
        ASSERT_TRUE(store().connection().exec("UPDATE artifact_records SET " + c.update));
        auto read = store().read_scoped("a", owner());
        if (c.error_start.empty()) {
            ASSERT_TRUE(read && *read) << (read ? "absent" : read.error());
            EXPECT_EQ((*read)->kind, ArtifactKind::attachment);
            EXPECT_TRUE((*read)->tombstone);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().rfind(c.error_start, 0), 0u) << read.error();
        }
    }
}

TEST_F(SchemaTest, BlobRootRefusesLinksOnTheWayAndIsCreatedWhenMissing) {
    const fs::path real = m_workspace / "real";
    fs::create_directories(real / "inner");
    fs::create_symlink(real, m_workspace / "link");
    fs::create_symlink(real / "inner", m_workspace / "root-link");
    ASSERT_TRUE(storage::Connection::open(database().string()));
    fs::create_directories(m_workspace / "plain");
    std::ofstream(m_workspace / "plain" / "file") << "x";
    struct Case {
        fs::path root;
        std::string error;
    };
    const std::vector<Case> cases = {
        {m_workspace / "link" / "inner", "artifact blob storage path contains a symbolic link"},
        {m_workspace / "root-link", "artifact blob storage path contains a symbolic link"},
        {m_workspace / "plain" / "file", "artifact blob storage root is not a directory"},
        {m_workspace / "new" / "deeper", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        auto opened = ArtifactStore::open(database(), c.root);
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_TRUE(fs::is_directory(c.root));
            EXPECT_EQ(opened->blob_root(), fs::canonical(c.root));
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.error);
        }
    }
}

}  // namespace schema_test
}  // namespace talix::artifacts
