// Filing assets end to end: a real folder scan, the real artifact store on a
// workspace folder and a real memory ledger; re-imports, races between the
// passes, tombstones, and an upload killed at each durable step that resumes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/store.h"
#include "crypto/sha256.h"
#include "folder_fixture.h"
#include "memory/asset_import/asset_import.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/reads.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::memory::asset_import {
namespace import_test {

namespace fs = std::filesystem;
using folder_import::testing_support::write_bytes;

constexpr std::string_view NOW = "2025-05-01T10:00:00.000Z";
constexpr std::string_view OWNER = "account.42";
constexpr std::uint64_t MiB = 1 << 20;

std::string pattern(std::uint64_t size, unsigned seed = 3) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 4099 + seed) & 0xFF);
    return bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

std::string sha256sum(const fs::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    return read ? std::string(line, 64) : "";
}

ino_t inode(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class AssetImportTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;
    fs::path m_workspace;
    fs::path m_root;
    std::optional<artifacts::ArtifactStore> m_artifacts;
    std::optional<ledger::MemoryStore> m_memory;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("asset-filing");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        const fs::path base = fs::canonical(m_dir->path());
        m_workspace = base / "workspace";
        m_root = base / "vault";
        fs::create_directories(m_workspace / "system");
        fs::create_directories(m_root);
        open_stores();
    }
    void TearDown() override { testing::set_race_hook(nullptr); }

    void open_stores() {
        m_artifacts.reset();
        m_memory.reset();
        auto artifacts = artifacts::ArtifactStore::open(m_workspace / "system" / "talix.db", blob_root());
        ASSERT_TRUE(artifacts) << artifacts.error();
        m_artifacts.emplace(std::move(*artifacts));
        auto memory = ledger::MemoryStore::open(memory_path());
        ASSERT_TRUE(memory) << memory.error();
        m_memory.emplace(std::move(*memory));
    }

    fs::path blob_root() const { return m_workspace / "files" / ".artifact-blobs"; }
    std::string memory_path() const { return (m_workspace / "memory.db").string(); }
    fs::path blob_dir(std::string_view blob_id) const {
        return blob_root() / OWNER / crypto::sha256_hex(blob_id);
    }

    PendingAsset scanned(std::string_view relative) {
        auto scan = folder_import::read_folder(m_root);
        EXPECT_TRUE(scan) << scan.error();
        if (scan) {
            for (auto& asset : scan->assets) {
                if (asset.relative_path == relative) return asset;
            }
        }
        ADD_FAILURE() << relative << " was not scanned as an asset";
        return {};
    }

    Result<ImportedAsset> import(const PendingAsset& asset) {
        return import_asset(*m_memory, *m_artifacts, OWNER, "device.desk", m_root, asset, m_root.string(), NOW);
    }

    std::int64_t count(std::string_view sql) {
        auto n = m_artifacts->connection().query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        EXPECT_TRUE(n) << n.error();
        return n && *n ? **n : -1;
    }
};

TEST_F(AssetImportTest, FilesBlobArtifactAndMemoryRecordAndReimportAddsNothing) {
    fs::create_directories(m_root / "img");
    ASSERT_EQ(std::system(("convert -size 7x5 xc:red '" + (m_root / "img" / "red.png").string() + "'").c_str()), 0);
    write_bytes(m_root / "data" / "big.json", pattern(9 * MiB));
    write_bytes(m_root / "paper.pdf", "%PDF-1.4\n" + pattern(3000));
    struct Case {
        std::string relative;
        artifacts::ArtifactKind kind;
        std::string class_text;
        std::size_t chunks;
        std::optional<std::pair<int, int>> dimensions;
    };
    const std::vector<Case> cases = {
        {"img/red.png", artifacts::ArtifactKind::image, "image", 1, std::pair{7, 5}},
        {"data/big.json", artifacts::ArtifactKind::file, "data", 3, std::nullopt},
        {"paper.pdf", artifacts::ArtifactKind::document, "document", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        const PendingAsset asset = scanned(c.relative);
        auto imported = import(asset);
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_TRUE(imported->applied);
        EXPECT_EQ(imported->sha256, sha256sum(m_root / c.relative));
        EXPECT_EQ(imported->blob_id, "blob.talix.asset." + imported->sha256);
        EXPECT_EQ(imported->artifact_id, "file.talix.asset." + imported->sha256);
        EXPECT_EQ(imported->memory_id, "memory.asset." + imported->sha256);

        const fs::path dir = blob_dir(imported->blob_id);
        EXPECT_EQ(read_file(dir / "content"), read_file(m_root / c.relative));
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks WHERE blob_id = '" + imported->blob_id + "'"),
                  static_cast<std::int64_t>(c.chunks));
        auto states = m_artifacts->list_blob_states_scoped(std::string(OWNER));
        ASSERT_TRUE(states);

        auto artifact = m_artifacts->read_scoped(imported->artifact_id, std::string(OWNER));
        ASSERT_TRUE(artifact && *artifact);
        const auto& record = **artifact;
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_EQ(record.title, asset.file_name);
        EXPECT_EQ(record.tags, (std::vector<std::string>{"asset", "asset." + c.class_text}));
        EXPECT_EQ(record.document_type, asset.media_type);
        EXPECT_EQ(record.blob_id, imported->blob_id);
        EXPECT_EQ(record.provenance.source_kind, "knowledge_folder_asset_import");
        EXPECT_EQ(record.provenance.source_id, c.relative);
        EXPECT_EQ(record.provenance.metadata["byteLength"], asset.byte_length);
        EXPECT_EQ(record.provenance.metadata["sha256"], imported->sha256);
        EXPECT_EQ(record.content_hash, *artifacts::record_hash(record));
        EXPECT_EQ(record.revision, 1);

        auto memory = ledger::read(m_memory->connection(), imported->memory_id);
        ASSERT_TRUE(memory && *memory);
        EXPECT_EQ((*memory)->provenance.evidence_refs,
                  (std::vector<std::string>{"artifact:" + imported->artifact_id, "blob:" + imported->blob_id}));
        if (c.dimensions) {
            EXPECT_EQ((*memory)->data["width"], c.dimensions->first);
            EXPECT_EQ((*memory)->data["height"], c.dimensions->second);
            EXPECT_NE((*memory)->markdown.find("- Dimensions: 7x5"), std::string::npos);
        } else {
            EXPECT_FALSE((*memory)->data.contains("width"));
        }

        // The same bytes again: nothing new, no chunk written again.
        std::map<fs::path, ino_t> inodes;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) inodes[entry.path()] = inode(entry.path());
        const auto revisions = count("SELECT COUNT(*) FROM artifact_revisions");
        auto again = import(asset);
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(again->applied);
        EXPECT_EQ(again->artifact_id, imported->artifact_id);
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions"), revisions);
        for (const auto& [path, number] : inodes) EXPECT_EQ(inode(path), number) << path;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 3);
}

TEST_F(AssetImportTest, SameBytesUnderTwoNamesShareOneOfEachRecord) {
    const std::string bytes = pattern(5000);
    write_bytes(m_root / "first.json", bytes);
    write_bytes(m_root / "second" / "copy.json", bytes);
    auto first = import(scanned("first.json"));
    ASSERT_TRUE(first) << first.error();
    auto second = import(scanned("second/copy.json"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(first->applied);
    EXPECT_FALSE(second->applied);
    EXPECT_EQ(first->blob_id, second->blob_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 1);
    EXPECT_EQ((*m_artifacts->read_scoped(first->artifact_id, std::string(OWNER)))->title, "first.json");
}

// The file changed between the hash pass and the upload pass.
TEST_F(AssetImportTest, ChangesBetweenThePassesAreRefusedWithNothingHalfFiled) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"same size, other bytes", [](const fs::path& p) { write_bytes(p, pattern(5 * MiB, 9)); },
         "blob chunk hash does not match manifest"},
        {"shrunk to the first chunk", [](const fs::path& p) { write_bytes(p, pattern(4 * MiB)); },
         "file shrank while it was being imported"},
        {"shrunk by a byte", [](const fs::path& p) { write_bytes(p, pattern(5 * MiB - 1)); },
         "blob chunk length does not match manifest"},
        {"swapped for a FIFO", [](const fs::path& p) {
             fs::remove(p);
             folder_import::testing_support::make_fifo(p);
         },
         "import source changed type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = m_root / "changing.json";
        write_bytes(file, pattern(5 * MiB));
        const PendingAsset asset = scanned(file.filename().string());
        testing::set_race_hook([&](std::string_view pass, std::string_view) {
            if (pass == "upload") c.change(file);
        });
        auto imported = import(asset);
        testing::set_race_hook(nullptr);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error(), c.error);
        const std::string blob_id = asset_ids(crypto::sha256_hex(pattern(5 * MiB))).blob_id;
        EXPECT_FALSE(fs::exists(blob_dir(blob_id) / "content"));
        fs::remove(file);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 0);
    auto memory_rows = m_memory->connection().query_one(
        "SELECT COUNT(*) FROM memory_records", [](const storage::Statement& r) { return r.column_int64(0); });
    ASSERT_TRUE(memory_rows && *memory_rows);
    EXPECT_EQ(**memory_rows, 0);
}

TEST_F(AssetImportTest, TombstoningAnAssetsArtifactsOnceAndSkippingTheRest) {
    write_bytes(m_root / "a.json", pattern(100));
    auto imported = import(scanned("a.json"));
    ASSERT_TRUE(imported) << imported.error();
    auto record = ledger::read(m_memory->connection(), imported->memory_id);
    ASSERT_TRUE(record && *record);

    auto first = tombstone_asset_artifacts(*m_artifacts, OWNER, **record, "2025-06-01T00:00:00.000Z");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, std::vector<std::string>{imported->artifact_id});
    const auto artifact = *m_artifacts->read_scoped(imported->artifact_id, std::string(OWNER));
    EXPECT_TRUE(artifact->tombstone);
    EXPECT_EQ(artifact->revision, 2);
    EXPECT_EQ(artifact->updated_at, "2025-06-01T00:00:00.000Z");

    auto second = tombstone_asset_artifacts(*m_artifacts, OWNER, **record, "2025-06-02T00:00:00.000Z");
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->empty());

    types::MemoryRecord without = **record;
    without.provenance.evidence_refs = {"blob:" + imported->blob_id, "artifact:missing", "note:x"};
    auto none = tombstone_asset_artifacts(*m_artifacts, OWNER, without, "t");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    // Blobs are never removed here.
    EXPECT_TRUE(fs::exists(blob_dir(imported->blob_id) / "content"));

    auto other_account = tombstone_asset_artifacts(*m_artifacts, "account.0", **record, "t");
    ASSERT_FALSE(other_account);
    EXPECT_EQ(other_account.error(), "artifact owner account ref is invalid");
}

// The import run in a child stopped at each durable step; the next import
// of the same bytes uploads only what is missing and ends with one of each.
TEST_F(AssetImportTest, AnUploadKilledAtEachStepResumes) {
    const std::string bytes = pattern(9 * MiB);
    write_bytes(m_root / "big.json", bytes);
    const PendingAsset asset = scanned("big.json");
    const AssetIds ids = asset_ids(crypto::sha256_hex(bytes));
    struct Case {
        std::string failpoint;
        std::int64_t chunk_rows_after_crash;
        bool content_after_crash;
        std::int64_t artifacts_after_crash;
    };
    const std::vector<Case> cases = {
        {"artifacts.manifest_accepted", 0, false, 0},
        {"artifacts.chunk_file_written", 0, false, 0},
        {"artifacts.chunk_indexed", 1, false, 0},
        {"artifacts.blob_content_in_place", 3, true, 0},
        {"asset_import.blob_finalized", 3, true, 0},
        {"artifacts.write_before_commit", 3, true, 0},
        {"asset_import.artifact_written", 3, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoint);
        m_artifacts.reset();
        m_memory.reset();
        fs::remove_all(m_workspace);
        fs::create_directories(m_workspace / "system");
        auto stopped = talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_ASSET_UPLOAD_CRASH_HELPER),
                                                      m_workspace.string(), memory_path(), m_root.string()},
                                                     c.failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        open_stores();
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), c.chunk_rows_after_crash);
        EXPECT_EQ(fs::exists(blob_dir(ids.blob_id) / "content"), c.content_after_crash);
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), c.artifacts_after_crash);

        // Chunk files that survived keep their inode: they are not written again.
        std::map<fs::path, ino_t> survivors;
        if (fs::exists(blob_dir(ids.blob_id) / "chunks")) {
            for (const auto& entry : fs::directory_iterator(blob_dir(ids.blob_id) / "chunks")) {
                if (entry.path().extension() == ".chunk") survivors[entry.path()] = inode(entry.path());
            }
        }
        auto resumed = import(asset);
        ASSERT_TRUE(resumed) << resumed.error();
        EXPECT_TRUE(resumed->applied);
        for (const auto& [path, number] : survivors) EXPECT_EQ(inode(path), number) << path;
        EXPECT_EQ(read_file(blob_dir(ids.blob_id) / "content"), bytes);
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests WHERE status = 'complete'"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), 3);
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions"), 1);
        auto memory_rows = m_memory->connection().query_one(
            "SELECT COUNT(*) FROM memory_records", [](const storage::Statement& r) { return r.column_int64(0); });
        ASSERT_TRUE(memory_rows && *memory_rows);
        EXPECT_EQ(**memory_rows, 1);
    }
}

}  // namespace import_test
}  // namespace talix::memory::asset_import
