// The file side of filing an asset (opens, the hash pass, the chunk re-read)
// on files the test makes and changes between the steps, and the asset's
// memory record written into a real ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "folder_fixture.h"
#include "memory/asset_import/asset_import.h"
#include "memory/folder_import/scan.h"
#include "memory/ledger/reads.h"
#include "memory/obsidian/render.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/temp_dir.h"

namespace talix::memory::asset_import {
namespace asset_import_test {

namespace fs = std::filesystem;
using folder_import::testing_support::make_fifo;
using folder_import::testing_support::write_bytes;

constexpr std::string_view NOW = "2025-05-01T10:00:00.000Z";
constexpr std::uint64_t MiB = 1 << 20;

// The hash `sha256sum` prints for a file.
std::string sha256sum(const fs::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    return read ? std::string(line, 64) : "";
}

// Bytes that differ chunk to chunk, so a chunk read from the wrong place
// has the wrong hash.
std::string pattern(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return bytes;
}

class AssetFileTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;
    fs::path m_root;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("asset-import");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = fs::canonical(m_dir->path()) / "vault";
        fs::create_directories(m_root);
    }
    void TearDown() override { testing::set_race_hook(nullptr); }

    // The scan's entry for one file under the root.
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
};

TEST_F(AssetFileTest, HashPassSplitsIntoFourMiBChunksAndMatchesSha256sum) {
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> chunk_sizes;
    };
    const Case cases[] = {
        {1, {1}}, {3 * MiB, {3 * MiB}}, {4 * MiB, {4 * MiB}}, {4 * MiB + 1, {4 * MiB, 1}}, {9 * MiB, {4 * MiB, 4 * MiB, MiB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string bytes = pattern(c.size);
        const std::string name = "f" + std::to_string(c.size) + ".bin.json";
        write_bytes(m_root / name, bytes);
        const PendingAsset asset = scanned(name);
        auto digest = hash_asset(m_root, asset);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(digest->sha256, sha256sum(m_root / name));
        EXPECT_EQ(digest->byte_length, c.size);
        std::vector<std::string> expected;
        std::uint64_t offset = 0;
        for (const auto chunk : c.chunk_sizes) {
            expected.push_back(crypto::sha256_hex(std::string_view(bytes).substr(offset, chunk)));
            offset += chunk;
        }
        EXPECT_EQ(digest->chunk_hashes, expected);
        EXPECT_EQ(digest->header, bytes.substr(0, SNIFF_HEADER_BYTES));
    }
}

// What a changed file gives in the hash pass; each row changes the file
// after the scan listed it.
TEST_F(AssetFileTest, HashPassRefusesFilesChangedSinceTheScan) {
    const fs::path outside = m_dir->path() / "outside";
    write_bytes(outside / "notes" / "a.json", "outside secret!");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"grown", [](const fs::path& p) { write_bytes(p, "0123456789+"); }, "file grew while it was being imported"},
        {"shrunk", [](const fs::path& p) { write_bytes(p, "012345678"); }, "file changed size while it was being imported"},
        {"emptied", [](const fs::path& p) { write_bytes(p, ""); }, "file changed size while it was being imported"},
        {"fifo",
         [](const fs::path& p) {
             fs::remove(p);
             make_fifo(p);
         },
         "import source changed type"},
        {"directory",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "import source changed type"},
        {"link",
         [&](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink(outside / "notes" / "a.json", p);
         },
         "unreadable"},
        {"removed", [](const fs::path& p) { fs::remove(p); }, "unreadable"},
        {"parent swapped for a link",
         [&](const fs::path& p) {
             fs::rename(p.parent_path(), m_dir->path() / "moved");
             fs::create_directory_symlink(outside / "notes", p.parent_path());
         },
         "path escaped selected root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::remove_all(m_dir->path() / "moved");
        const fs::path file = m_root / "notes" / "a.json";
        write_bytes(file, "0123456789");
        const PendingAsset asset = scanned("notes/a.json");
        testing::set_race_hook([&](std::string_view pass, std::string_view) {
            if (pass == "hash") c.change(file);
        });
        auto digest = hash_asset(m_root, asset);
        testing::set_race_hook(nullptr);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error(), c.error);
    }
}

// Archives are never unpacked: a zip whose entries climb out of the folder
// is skipped by its type, an epub with the same entries is only hashed as
// bytes, and nothing appears outside the folder.
TEST_F(AssetFileTest, ArchivesAreNeverUnpacked) {
    const std::string script =
        "import sys, zipfile\n"
        "for name in sys.argv[1:]:\n"
        "    with zipfile.ZipFile(name, 'w') as z:\n"
        "        z.writestr('../../evil.md', 'climbed out')\n"
        "        z.writestr('/tmp/absolute-evil.md', 'absolute')\n"
        "        z.writestr('note.md', 'inside')\n";
    write_bytes(m_dir->path() / "make_archives.py", script);
    const std::string command = "python3 '" + (m_dir->path() / "make_archives.py").string() + "' '" +
                                (m_root / "bundle.zip").string() + "' '" + (m_root / "book.epub").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(m_dir->path())) names.push_back(entry.path());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();

    auto scan = folder_import::read_folder(m_root);
    ASSERT_TRUE(scan) << scan.error();
    ASSERT_EQ(scan->skipped.size(), 1u);
    EXPECT_EQ(scan->skipped[0], (folder_import::SkippedEntry{"bundle.zip", "unsupported file type .zip"}));
    ASSERT_EQ(scan->assets.size(), 1u);
    EXPECT_EQ(scan->assets[0].media_type, "application/epub+zip");
    EXPECT_TRUE(scan->sources.empty());
    auto digest = hash_asset(m_root, scan->assets[0]);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->sha256, sha256sum(m_root / "book.epub"));
    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(fs::exists("/tmp/absolute-evil.md"));
}

TEST_F(AssetFileTest, EmptyAssetHasNoContentToStore) {
    write_bytes(m_root / "e.json", "");
    PendingAsset asset{.path = m_root / "e.json", .relative_path = "e.json", .file_name = "e.json",
                       .media_type = "application/json", .byte_length = 0};
    auto digest = hash_asset(m_root, asset);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "empty file has no content to store");
}

TEST_F(AssetFileTest, RereadHandsOnlyMissingChunksAndStopsAtTheScannedSize) {
    const std::string bytes = pattern(9 * MiB);
    write_bytes(m_root / "big.mp4", bytes);
    const PendingAsset asset = scanned("big.mp4");
    struct Case {
        std::string name;
        std::function<void()> change;
        std::vector<std::uint64_t> missing;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"unchanged", [] {}, {1, 2}, ""},
        {"grown after the hash pass", [&] { write_bytes(m_root / "big.mp4", bytes + "tail"); }, {2}, ""},
        {"shrunk by a chunk", [&] { write_bytes(m_root / "big.mp4", bytes.substr(0, 8 * MiB)); }, {0},
         "file shrank while it was being imported"},
        {"shrunk inside the last chunk", [&] { write_bytes(m_root / "big.mp4", bytes.substr(0, 9 * MiB - 1)); }, {},
         "file changed size while it was being imported"},
        {"swapped for a fifo",
         [&] {
             fs::remove(m_root / "big.mp4");
             make_fifo(m_root / "big.mp4");
         },
         {0}, "import source changed type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_root / "big.mp4");
        write_bytes(m_root / "big.mp4", bytes);
        std::map<std::uint64_t, std::string> stored;
        testing::set_race_hook([&](std::string_view pass, std::string_view) {
            if (pass == "upload") c.change();
        });
        auto reread = reread_missing_chunks(m_root, asset, 3, c.missing, [&](std::uint64_t index, std::string_view chunk) -> Result<void> {
            stored[index] = std::string(chunk);
            return {};
        });
        testing::set_race_hook(nullptr);
        if (!c.error.empty()) {
            ASSERT_FALSE(reread);
            EXPECT_EQ(reread.error(), c.error);
            continue;
        }
        ASSERT_TRUE(reread) << reread.error();
        ASSERT_EQ(stored.size(), c.missing.size());
        for (const auto index : c.missing) {
            EXPECT_EQ(stored[index], bytes.substr(index * 4 * MiB, 4 * MiB)) << index;
        }
    }
}

TEST_F(AssetFileTest, SinkRefusalEndsTheRereadWithItsSentence) {
    write_bytes(m_root / "a.json", "{}");
    const PendingAsset asset = scanned("a.json");
    auto reread = reread_missing_chunks(m_root, asset, 1, {0}, [](std::uint64_t, std::string_view) -> Result<void> {
        return fail("chunk hash does not match the manifest");
    });
    ASSERT_FALSE(reread);
    EXPECT_EQ(reread.error(), "chunk hash does not match the manifest");
}

TEST(AssetRecord, CarriesTheIndexEntryAndRendersItsAssetBlock) {
    const std::string hash(64, 'a');
    const AssetIds ids = asset_ids(hash);
    EXPECT_EQ(ids.blob_id, "blob.talix.asset." + hash);
    EXPECT_EQ(ids.artifact_id, "file.talix.asset." + hash);
    EXPECT_EQ(ids.memory_id, "memory.asset." + hash);
    EXPECT_EQ(ids.event_id, "event.asset." + hash);

    PendingAsset asset{.path = "/v/img/cat.png", .relative_path = "img/cat.png", .file_name = "cat.png",
                       .media_type = "image/png", .byte_length = 1234, .asset_class = folder_import::AssetClass::image};
    const auto record = asset_memory_record(ids.memory_id, ids.artifact_id, ids.blob_id, asset, hash, 1234,
                                            Dimensions{37, 21}, "/v", "account.42", "device.desk", NOW);
    EXPECT_EQ(record.title, "cat.png");
    EXPECT_EQ(record.kind, types::MemoryKind::asset);
    EXPECT_EQ(record.tags, (std::vector<std::string>{"asset", "asset.image", "folder_import"}));
    EXPECT_EQ(record.event_id, ids.event_id);
    EXPECT_EQ(record.provenance.evidence_refs,
              (std::vector<std::string>{"artifact:" + ids.artifact_id, "blob:" + ids.blob_id}));
    EXPECT_EQ(record.data.dump(),
              R"({"artifactId":"file.talix.asset.)" + hash + R"(","assetClass":"image","blobId":"blob.talix.asset.)" +
                  hash +
                  R"(","byteLength":1234,"custody":"bytes_in_artifact_store_record_is_the_index_entry","fileName":"cat.png","height":21,"mediaType":"image/png","relativePath":"img/cat.png","sha256":")" +
                  hash + R"(","sourceRoot":"/v","type":"asset","width":37})");
    EXPECT_EQ(record.markdown,
              "Asset filed into the brain. The bytes live in the TALIX artifact store; this record is the index "
              "entry.\n\n- File: cat.png\n- Media type: image/png\n- Size: 1234 bytes\n- SHA-256: " +
                  hash + "\n- Source path: img/cat.png\n- Artifact: " + ids.artifact_id + "\n- Blob: " + ids.blob_id +
                  "\n- Dimensions: 37x21");
    auto rendered = obsidian::render_obsidian_markdown(record);
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_NE(rendered->find("![[cat.png]]\n- file: cat.png\n"), std::string::npos);
    EXPECT_NE(rendered->find("- dimensions: 37x21\n"), std::string::npos);
    EXPECT_NE(rendered->find("- evidence: artifact:" + ids.artifact_id + "\n"), std::string::npos);
    EXPECT_EQ(artifact_ids_from_evidence(record), (std::vector<std::string>{ids.artifact_id}));

    // Without dimensions, nor a name: the path is the title, cut to 160.
    asset.file_name = " \t";
    asset.relative_path = std::string(200, 'p') + ".png";
    const auto unnamed = asset_memory_record(ids.memory_id, ids.artifact_id, ids.blob_id, asset, hash, 1234,
                                             std::nullopt, "/v", "account.42", "device.desk", NOW);
    EXPECT_EQ(unnamed.title, std::string(160, 'p'));
    EXPECT_EQ(unnamed.markdown.find("Dimensions"), std::string::npos);
    EXPECT_FALSE(unnamed.data.contains("width"));

    types::MemoryRecord evidence;
    evidence.provenance.evidence_refs = {"blob:b", "artifact:", "note:x", "artifact:a2"};
    EXPECT_EQ(artifact_ids_from_evidence(evidence), (std::vector<std::string>{"", "a2"}));
    evidence.provenance.evidence_refs = {"blob:b"};
    EXPECT_TRUE(artifact_ids_from_evidence(evidence).empty());
}

TEST_F(AssetFileTest, MemoryRecordIsWrittenOnceAndADeletedOneIsNotRevived) {
    auto store = ledger::MemoryStore::open(m_dir->file("talix.db"));
    ASSERT_TRUE(store) << store.error();
    const std::string hash = crypto::sha256_hex("bytes");
    const AssetIds ids = asset_ids(hash);
    const PendingAsset asset{.path = m_root / "a.csv", .relative_path = "a.csv", .file_name = "a.csv",
                             .media_type = "text/csv", .byte_length = 5};
    const auto record = asset_memory_record(ids.memory_id, ids.artifact_id, ids.blob_id, asset, hash, 5,
                                            std::nullopt, m_root.string(), "account.42", "device.desk", NOW);

    auto first = file_asset_memory_record(*store, record, ids, hash, 5);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->applied);
    EXPECT_EQ(first->memory_id, ids.memory_id);
    auto again = file_asset_memory_record(*store, record, ids, hash, 5);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->applied);
    EXPECT_EQ(again->blob_id, ids.blob_id);

    // The user deletes the asset's record: the same bytes are skipped with a
    // reason that says so, and the record stays deleted.
    auto stored = ledger::read(store->connection(), ids.memory_id);
    ASSERT_TRUE(stored && *stored);
    types::MemoryRecord deleted = **stored;
    deleted.revision = 2;
    deleted.tombstone = true;
    deleted.event_id = "event.asset.deleted." + hash.substr(0, 8);
    deleted.hlc.counter = 2;
    deleted.content_hash.clear();
    auto tombstoned = store->write(deleted, 1);
    ASSERT_TRUE(tombstoned) << tombstoned.error();
    auto revived = file_asset_memory_record(*store, record, ids, hash, 5);
    ASSERT_FALSE(revived);
    EXPECT_EQ(revived.error(), DELETED_ASSET_REASON);
    auto after = ledger::read(store->connection(), ids.memory_id);
    ASSERT_TRUE(after && *after);
    EXPECT_TRUE((*after)->tombstone);
}

// A process killed inside the record's write leaves no record, and one
// killed after its commit leaves exactly one; either way the next import of
// the same bytes ends with one record, written once.
TEST_F(AssetFileTest, CrashAroundTheMemoryRecordWriteResumesToOneRecord) {
    const std::string bytes = pattern(5 * MiB);
    write_bytes(m_root / "clip.mp4", bytes);
    const PendingAsset asset = scanned("clip.mp4");
    const std::string hash = crypto::sha256_hex(bytes);
    const AssetIds ids = asset_ids(hash);
    struct Case {
        std::string failpoint;
        bool record_after_crash;
    };
    const Case cases[] = {{"memory_write.evidence_written", false}, {"memory_write.committed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoint);
        const std::string database = m_dir->file("crash-" + c.failpoint + ".db");
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_ASSET_RECORD_CRASH_HELPER), database, m_root.string()}, c.failpoint,
            failpoint::Action::abort);
        ASSERT_TRUE(stopped) << stopped.error();
        auto store = ledger::MemoryStore::open(database);
        ASSERT_TRUE(store) << store.error();
        auto after_crash = ledger::read(store->connection(), ids.memory_id);
        ASSERT_TRUE(after_crash) << after_crash.error();
        EXPECT_EQ(after_crash->has_value(), c.record_after_crash);

        auto digest = hash_asset(m_root, asset);
        ASSERT_TRUE(digest) << digest.error();
        auto record = asset_memory_record(ids.memory_id, ids.artifact_id, ids.blob_id, asset, digest->sha256,
                                          digest->byte_length, std::nullopt, m_root.string(), "account.42",
                                          "device.desk", NOW);
        auto filed = file_asset_memory_record(*store, std::move(record), ids, digest->sha256, digest->byte_length);
        ASSERT_TRUE(filed) << filed.error();
        EXPECT_EQ(filed->applied, !c.record_after_crash);
        auto rows = store->connection().query_one(
            "SELECT COUNT(*) FROM memory_records WHERE memory_id = ?1",
            [](const storage::Statement& row) { return row.column_int64(0); }, ids.memory_id);
        ASSERT_TRUE(rows && *rows);
        EXPECT_EQ(**rows, 1);
    }
}

}  // namespace asset_import_test
}  // namespace talix::memory::asset_import
