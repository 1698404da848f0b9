// A workspace-shaped temporary folder with an artifact store opened on it,
// and records whose content hash is filled in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "artifacts/store.h"
#include "support/temp_dir.h"

namespace talix::artifacts::testing_support {

inline constexpr std::string_view OWNER = "account.42";
inline constexpr std::string_view OTHER = "account.43";

inline ArtifactRecord make_record(std::string_view id, std::string_view title, std::int64_t revision,
                                  bool tombstone = false) {
    ArtifactRecord record;
    record.artifact_id = id;
    record.kind = ArtifactKind::document;
    record.title = title;
    record.tags = {"t"};
    record.provenance.source_kind = "test";
    record.revision = revision;
    record.tombstone = tombstone;
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = "2026-01-01T00:00:0" + std::to_string(revision % 10) + ".000Z";
    record.content_hash = *record_hash(record);
    return record;
}

// Re-hashes after an edit.
inline ArtifactRecord rehashed(ArtifactRecord record) {
    record.content_hash = *record_hash(record);
    return record;
}

class ArtifactStoreTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_workspace;
    std::optional<ArtifactStore> m_store;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("artifacts");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_workspace = std::filesystem::canonical(m_dir->path());
        std::filesystem::create_directories(m_workspace / "system");
        auto store = ArtifactStore::open(database(), blob_root());
        ASSERT_TRUE(store) << store.error();
        m_store.emplace(std::move(*store));
    }

    std::filesystem::path database() const { return m_workspace / "system" / "talix.db"; }
    std::filesystem::path blob_root() const { return m_workspace / "files" / ".artifact-blobs"; }
    ArtifactStore& store() { return *m_store; }
    std::optional<std::string> owner() const { return std::string(OWNER); }

    std::int64_t count(std::string_view sql) {
        auto n = store().connection().query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(n) << n.error();
        return n && *n ? **n : -1;
    }
};

}  // namespace talix::artifacts::testing_support
