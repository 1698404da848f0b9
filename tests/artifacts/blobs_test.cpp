// Blob manifests, chunk puts, the resume state, discarding and finalization
// against real files under a real blob root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "artifacts/file_primitives.h"
#include "crypto/sha256.h"
#include "store_fixture.h"
#include "support/file_text.h"

namespace talix::artifacts {
namespace blobs_test {

namespace fs = std::filesystem;
using testing_support::ArtifactStoreTest;
using testing_support::OTHER;
using testing_support::OWNER;

std::string pattern(std::size_t size, char seed = 1) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return bytes;
}

BlobManifest manifest_for(std::string_view blob_id, std::string_view bytes, std::uint64_t chunk_size) {
    BlobManifest manifest{.blob_id = std::string(blob_id),
                          .sha256 = crypto::sha256_hex(bytes),
                          .byte_length = bytes.size(),
                          .chunk_size = chunk_size};
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk_size) {
        manifest.chunk_hashes.push_back(crypto::sha256_hex(bytes.substr(offset, chunk_size)));
    }
    return manifest;
}

std::string chunk_of(std::string_view bytes, std::uint64_t chunk_size, std::uint64_t index) {
    return std::string(bytes.substr(index * chunk_size, chunk_size));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

void age(const fs::path& path, int seconds) {
    const timeval now = [] { timeval t{}; ::gettimeofday(&t, nullptr); return t; }();
    const timeval times[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

using BlobTest = ArtifactStoreTest;

TEST(BlobManifestRules, ValidationOrderAndLimits) {
    const std::string h(64, 'a');
    const auto manifest = [&](std::string id, std::uint64_t length, std::uint64_t chunk, std::size_t hashes) {
        return BlobManifest{.blob_id = std::move(id), .sha256 = h, .byte_length = length, .chunk_size = chunk,
                            .chunk_hashes = std::vector<std::string>(hashes, h)};
    };
    struct Case {
        std::string name;
        BlobManifest manifest;
        std::string error;  // empty: valid
    };
    auto upper = manifest("b", 10, 4, 3);
    upper.chunk_hashes[1] = std::string(64, 'A');
    const std::vector<Case> cases = {
        {"8 GiB in 8 MiB chunks", manifest("b", 8'589'934'592, 8'388'608, 1024), ""},
        {"one byte over 8 GiB", manifest("b", 8'589'934'593, 8'388'608, 1025),
         "blob manifest byte length exceeds the per-blob limit"},
        {"chunk 8 MiB + 1", manifest("b", 10, 8'388'609, 1), "blob manifest chunk size exceeds the per-chunk limit"},
        {"16384 one-byte chunks", manifest("b", 16'384, 1, 16'384), ""},
        {"16385 one-byte chunks", manifest("b", 16'385, 1, 16'385),
         "blob manifest chunk count exceeds the per-blob limit"},
        {"10 bytes in 4: 3 chunks", manifest("b", 10, 4, 3), ""},
        {"10 bytes in 4: 2 chunks", manifest("b", 10, 4, 2), "blob manifest chunk count does not match byte length"},
        {"10 bytes in 4: 4 chunks", manifest("b", 10, 4, 4), "blob manifest chunk count does not match byte length"},
        {"upper-case chunk hash", upper, "blob manifest is incomplete or invalid"},
        {"zero length", manifest("b", 0, 4, 1), "blob manifest is incomplete or invalid"},
        {"no hashes", manifest("b", 10, 4, 0), "blob manifest is incomplete or invalid"},
        {"bad id before size", manifest("a/b", 8'589'934'593, 4, 3), "blob manifest id is invalid"},
        {"id .", manifest(".", 1, 1, 1), "blob manifest id is invalid"},
        {"id ..", manifest("..", 1, 1, 1), "blob manifest id is invalid"},
        {"id ...", manifest("...", 1, 1, 1), ""},
        {"id with space", manifest("a b", 1, 1, 1), "blob manifest id is invalid"},
        {"id non-ASCII", manifest("caf\xc3\xa9", 1, 1, 1), "blob manifest id is invalid"},
        {"id mixed", manifest("Ab-9.:_x", 1, 1, 1), ""},
        {"id of 256 bytes", manifest(std::string(256, 'x'), 1, 1, 1), ""},
        {"id of 257 bytes", manifest(std::string(257, 'x'), 1, 1, 1), "blob manifest id is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = validate_manifest(c.manifest);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(BlobManifestRules, JsonKeepsSevenKeysAndReadsStrictly) {
    const BlobManifest manifest = manifest_for("b", "0123456789", 4);
    const std::string text = *manifest_to_json(manifest);
    EXPECT_EQ(text.rfind(R"({"blobId":"b","sha256":")", 0), 0u);
    EXPECT_NE(text.find(R"("byteLength":10,"chunkSize":4,"chunkHashes":[)"), std::string::npos);
    EXPECT_NE(text.find(R"(,"fileName":null,"mediaType":null})"), std::string::npos);
    EXPECT_EQ(*manifest_from_json(text), manifest);
    EXPECT_FALSE(manifest_from_json(R"({"blobId":"b","blobId":"c"})"));
    auto missing = manifest_from_json(R"({"blobId":"b","sha256":"x","byteLength":1,"chunkSize":1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("chunkHashes"), std::string::npos);
    EXPECT_FALSE(manifest_from_json(R"(["b","x",1,1,[]])"));
    EXPECT_TRUE(manifest_from_json(R"(["b","x",1,1,[],null,null])"));
}

TEST_F(BlobTest, ChunksInAnyOrderUntilCompleteThenFinalizeOnce) {
    const std::string bytes = pattern(10);
    const BlobManifest manifest = manifest_for("blob.one", bytes, 4);
    auto accepted = store().accept_blob_manifest_scoped(manifest, owner());
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->missing_chunk_indexes, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_FALSE(accepted->complete);

    auto not_yet = store().finalize_blob_scoped("blob.one", owner());
    ASSERT_FALSE(not_yet);
    EXPECT_EQ(not_yet.error(), "blob has missing chunks and cannot be finalized");

    const std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> steps = {{2, {0, 1}}, {0, {1}}, {1, {}}};
    for (const auto& [index, missing] : steps) {
        SCOPED_TRACE(index);
        auto state = store().put_blob_chunk_scoped("blob.one", index, chunk_of(bytes, 4, index), owner());
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->missing_chunk_indexes, missing);
        EXPECT_EQ(state->complete, missing.empty());
    }
    // The same chunk again stores nothing new.
    ASSERT_TRUE(store().put_blob_chunk_scoped("blob.one", 1, chunk_of(bytes, 4, 1), owner()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), 3);

    const fs::path blob_dir = blob_root() / OWNER / crypto::sha256_hex("blob.one");
    EXPECT_EQ(read_file(blob_dir / "chunks" / "00000002.chunk"), chunk_of(bytes, 4, 2));

    auto content = store().finalize_blob_scoped("blob.one", owner());
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, blob_dir / "content");
    EXPECT_EQ(read_file(*content), bytes);
    auto states = store().list_blob_states_scoped(owner());
    ASSERT_TRUE(states && states->size() == 1u);
    EXPECT_EQ(states->front().status, "complete");
    EXPECT_EQ(states->front().transport, "local-content-addressed");

    // A second finalization re-verifies the same file.
    struct stat before {};
    ::stat(content->c_str(), &before);
    auto again = store().finalize_blob_scoped("blob.one", owner());
    ASSERT_TRUE(again) << again.error();
    struct stat after {};
    ::stat(content->c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Accepting the same manifest again answers the state; another file name
    // under the same id is refused.
    auto repeat = store().accept_blob_manifest_scoped(manifest, owner());
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_TRUE(repeat->complete);
    auto renamed = manifest;
    renamed.file_name = "other.bin";
    auto reused = store().accept_blob_manifest_scoped(renamed, owner());
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "blob manifest id was reused with different content");
}

TEST_F(BlobTest, PutRefusals) {
    const std::string bytes = pattern(10);
    ASSERT_TRUE(store().accept_blob_manifest_scoped(manifest_for("b", bytes, 4), owner()));
    struct Case {
        std::string name;
        std::string blob_id;
        std::uint64_t index;
        std::string chunk;
        std::optional<std::string> owner;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"index = count", "b", 3, "xx", owner(), "blob chunk index is outside the manifest"},
        {"huge index", "b", ~0ULL, "xx", owner(), "blob chunk index is outside the manifest"},
        {"one byte short", "b", 2, chunk_of(bytes, 4, 2).substr(1), owner(), "blob chunk length does not match manifest"},
        {"wrong bytes", "b", 0, "abcd", owner(), "blob chunk hash does not match manifest"},
        {"unknown blob", "nope", 0, "abcd", owner(), "blob manifest was not found for the authenticated account"},
        {"other account", "b", 0, chunk_of(bytes, 4, 0), std::string(OTHER),
         "blob manifest was not found for the authenticated account"},
        {"no account", "b", 0, chunk_of(bytes, 4, 0), std::nullopt,
         "artifact operation requires an authenticated Corvantis account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto put = store().put_blob_chunk_scoped(c.blob_id, c.index, c.chunk, c.owner);
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error(), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), 0);
    // Invalid manifests are refused before the owner is looked at.
    auto invalid = store().accept_blob_manifest_scoped(BlobManifest{.blob_id = ".."}, std::nullopt);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "blob manifest id is invalid");
}

TEST_F(BlobTest, ResumeStateFollowsTheFilesOnDisk) {
    const std::string bytes = pattern(12);
    ASSERT_TRUE(store().accept_blob_manifest_scoped(manifest_for("b", bytes, 4), owner()));
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(store().put_blob_chunk_scoped("b", i, chunk_of(bytes, 4, i), owner()));
    const fs::path chunks = blob_root() / OWNER / crypto::sha256_hex("b") / "chunks";

    // A vanished chunk is missing again, and a put writes it back.
    fs::remove(chunks / "00000001.chunk");
    auto state = store().blob_resume_state_owned(OWNER, "b");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->missing_chunk_indexes, std::vector<std::uint64_t>{1});
    ASSERT_TRUE(store().put_blob_chunk_scoped("b", 1, chunk_of(bytes, 4, 1), owner()));
    EXPECT_TRUE(store().blob_resume_state_owned(OWNER, "b")->complete);

    // A changed length and a link in place fail the resume state itself;
    // changed bytes of the same length are not read there (each chunk was
    // hashed when put) and are caught by finalization.
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string resume_error;  // empty: the resume state still answers
        std::string finalize_error;
    };
    const std::vector<Case> cases = {
        {"same length, other bytes", [&] { std::ofstream(chunks / "00000000.chunk", std::ios::binary) << "zzzz"; },
         "", "blob chunk durable content failed manifest verification"},
        {"other length", [&] { std::ofstream(chunks / "00000000.chunk", std::ios::binary) << "zz"; },
         "artifact blob file length does not match manifest", "artifact blob file length does not match manifest"},
        {"symbolic link", [&] {
             fs::remove(chunks / "00000000.chunk");
             fs::create_symlink(chunks / "00000001.chunk", chunks / "00000000.chunk");
         },
         "artifact blob path is not a real regular file", "artifact blob path is not a real regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        auto state = store().blob_resume_state_owned(OWNER, "b");
        if (c.resume_error.empty()) {
            ASSERT_TRUE(state) << state.error();
            EXPECT_TRUE(state->complete);
        } else {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error(), c.resume_error);
        }
        auto finalized = store().finalize_blob_scoped("b", owner());
        ASSERT_FALSE(finalized);
        EXPECT_EQ(finalized.error(), c.finalize_error);
        EXPECT_FALSE(fs::exists(chunks.parent_path() / "content"));
        fs::remove(chunks / "00000000.chunk");
        std::ofstream(chunks / "00000000.chunk", std::ios::binary) << chunk_of(bytes, 4, 0);
    }

    // A row pointing anywhere else fails the account binding.
    ASSERT_TRUE(store().connection().exec(
        "UPDATE artifact_blob_chunks SET stored_path = stored_path || '.moved' WHERE chunk_index = 2"));
    auto moved = store().blob_resume_state_owned(OWNER, "b");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "blob chunk storage path failed account binding");
}

// Chunks are hashed once, when put; the whole blob is proven once, when
// finalized. A chunk file whose bytes change on disk between puts is not
// noticed by the later puts but is refused by finalization, by name, with
// nothing published: no content, no staging file, the manifest still
// pending. A manifest whose whole hash disagrees with chunks that each
// match their own hash is refused as such.
TEST_F(BlobTest, AChunkAlteredOnDiskBetweenPutsIsRefusedAtFinalization) {
    const std::string bytes = pattern(10);
    struct Case {
        std::string name;
        bool alter_chunk;
        bool wrong_whole_hash;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"chunk 0 altered after its put", true, false, "blob chunk durable content failed manifest verification"},
        {"whole hash not the chunks'", false, true, "blob final hash or length does not match manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.alter_chunk ? "altered" : "misannounced";
        BlobManifest manifest = manifest_for(id, bytes, 4);
        if (c.wrong_whole_hash) manifest.sha256 = crypto::sha256_hex("something else");
        ASSERT_TRUE(store().accept_blob_manifest_scoped(manifest, owner()));
        const fs::path blob_dir = blob_root() / OWNER / crypto::sha256_hex(id);
        ASSERT_TRUE(store().put_blob_chunk_scoped(id, 0, chunk_of(bytes, 4, 0), owner()));
        if (c.alter_chunk) std::ofstream(blob_dir / "chunks" / "00000000.chunk", std::ios::binary) << "zzzz";
        for (std::uint64_t i = 1; i < 3; ++i) {
            auto put = store().put_blob_chunk_scoped(id, i, chunk_of(bytes, 4, i), owner());
            ASSERT_TRUE(put) << put.error();
            EXPECT_EQ(put->complete, i == 2);
        }
        auto finalized = store().finalize_blob_scoped(id, owner());
        ASSERT_FALSE(finalized);
        EXPECT_EQ(finalized.error(), c.error);
        EXPECT_EQ(store().blob_status_owned(OWNER, id)->value_or(""), "pending");
        for (const auto& entry : fs::directory_iterator(blob_dir))
            EXPECT_EQ(entry.path().filename(), "chunks") << "finalization left " << entry.path();
    }
    // With the chunk's own bytes back in its file the same blob finalizes.
    const fs::path chunk = blob_root() / OWNER / crypto::sha256_hex("altered") / "chunks" / "00000000.chunk";
    std::ofstream(chunk, std::ios::binary) << chunk_of(bytes, 4, 0);
    auto content = store().finalize_blob_scoped("altered", owner());
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(read_file(*content), bytes);
}

TEST_F(BlobTest, AChunkFileWithoutARowIsAdoptedAndForeignBytesAreNeverReplaced) {
    const std::string bytes = pattern(8);
    ASSERT_TRUE(store().accept_blob_manifest_scoped(manifest_for("b", bytes, 4), owner()));
    const fs::path chunks = blob_root() / OWNER / crypto::sha256_hex("b") / "chunks";
    std::ofstream(chunks / "00000000.chunk", std::ios::binary) << chunk_of(bytes, 4, 0);
    struct stat before {};
    ::stat((chunks / "00000000.chunk").c_str(), &before);
    auto adopted = store().put_blob_chunk_scoped("b", 0, chunk_of(bytes, 4, 0), owner());
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(adopted->missing_chunk_indexes, std::vector<std::uint64_t>{1});
    struct stat after {};
    ::stat((chunks / "00000000.chunk").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    std::ofstream(chunks / "00000001.chunk", std::ios::binary) << "evil";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = store().put_blob_chunk_scoped("b", 1, chunk_of(bytes, 4, 1), owner());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "unindexed blob chunk content failed manifest verification");
    }
    EXPECT_EQ(read_file(chunks / "00000001.chunk"), "evil");
}

TEST_F(BlobTest, DiscardRemovesFilesAndRowsAndFreesTheId) {
    const std::string bytes = pattern(4);
    ASSERT_TRUE(store().discard_blob_scoped("never", owner()));
    ASSERT_TRUE(store().accept_blob_manifest_scoped(manifest_for("b", bytes, 4), owner()));
    ASSERT_TRUE(store().put_blob_chunk_scoped("b", 0, bytes, owner()));
    ASSERT_TRUE(store().discard_blob_scoped("b", owner()));
    EXPECT_FALSE(fs::exists(blob_root() / OWNER / crypto::sha256_hex("b")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests"), 0);
    ASSERT_TRUE(store().accept_blob_manifest_scoped(manifest_for("b", pattern(4, 9), 4), owner()));
    // Ids differing only in case live in different folders.
    ASSERT_TRUE(store().accept_blob_manifest_scoped(manifest_for("B", bytes, 4), owner()));
    EXPECT_NE(*store().secure_blob_directory(OWNER, "b"), *store().secure_blob_directory(OWNER, "B"));
}

TEST_F(BlobTest, FinalizationRefusesAlteredContentAndCleansStaleTemporaries) {
    const std::string bytes = pattern(10);
    ASSERT_TRUE(store().accept_blob_manifest_scoped(manifest_for("b", bytes, 4), owner()));
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(store().put_blob_chunk_scoped("b", i, chunk_of(bytes, 4, i), owner()));
    const fs::path blob_dir = blob_root() / OWNER / crypto::sha256_hex("b");

    // 70 stale temporaries: 64 go with this finalization, the rest with the
    // next; a young one stays.
    for (int i = 0; i < 70; ++i) {
        const fs::path stale = blob_dir / (".content-" + std::to_string(i) + ".tmp");
        std::ofstream(stale) << "x";
        age(stale, 3660);
    }
    const fs::path young = blob_dir / ".content-young.tmp";
    std::ofstream(young) << "x";
    age(young, 3540);
    const auto temporaries = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(blob_dir)) {
            n += entry.path().filename().string().starts_with(".content-") ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(store().finalize_blob_scoped("b", owner()));
    EXPECT_EQ(temporaries(), 7);
    fs::remove(blob_dir / "content");
    ASSERT_TRUE(store().finalize_blob_scoped("b", owner()));
    EXPECT_EQ(temporaries(), 1);
    EXPECT_TRUE(fs::exists(young));

    // Content with other bytes of the same length, or another length, stays
    // and is refused.
    std::ofstream(blob_dir / "content", std::ios::binary) << std::string(10, 'z');
    auto altered = store().finalize_blob_scoped("b", owner());
    ASSERT_FALSE(altered);
    EXPECT_EQ(altered.error(), "existing blob content failed manifest verification");
    std::ofstream(blob_dir / "content", std::ios::binary) << "short";
    auto shorter = store().finalize_blob_scoped("b", owner());
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error(), "artifact blob file length does not match manifest");
    EXPECT_EQ(read_file(blob_dir / "content"), "short");

    // A directory under a temporary name stops the clean-up.
    fs::remove(blob_dir / "content");
    fs::create_directory(blob_dir / ".content-dir.tmp");
    age(blob_dir / ".content-dir.tmp", 7200);
    auto blocked = store().finalize_blob_scoped("b", owner());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "artifact temporary path is not a real regular file");
    EXPECT_FALSE(fs::exists(blob_dir / "content"));
}

TEST(ArtifactStreaming, GrowingAndShrinkingStreamsAreRefused) {
    auto dir = talix::test::TempDir::create("artifact-stream");
    ASSERT_TRUE(dir);
    const fs::path file = dir->path() / "f";
    std::ofstream(file, std::ios::binary) << pattern(100'000);
    struct Case {
        std::uint64_t expected;
        std::string error;
    };
    const Case cases[] = {{99'999, "blob stream exceeds its expected length"},
                          {100'001, "blob stream length does not match its expected length"},
                          {100'000, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const int fd = ::open(file.c_str(), O_RDONLY);
        crypto::Sha256 hasher;
        auto copied = stream_copy_and_hash(fd, -1, c.expected, hasher);
        ::close(fd);
        if (c.error.empty()) {
            ASSERT_TRUE(copied) << copied.error();
            const auto digest = hasher.finish();
            EXPECT_EQ(crypto::hex_lower(crypto::ByteView(digest.data(), digest.size())),
                      crypto::sha256_hex(pattern(100'000)));
        } else {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error(), c.error);
        }
    }
    EXPECT_FALSE(ensure_child_directory(dir->path(), "a/b"));
    EXPECT_EQ(ensure_child_directory(dir->path(), "").error(), "artifact blob storage segment is invalid");
    fs::create_symlink(file, dir->path() / "link");
    EXPECT_EQ(verify_existing_blob_file(dir->path(), dir->path() / "link", 100'000).error(),
              "artifact blob path is not a real regular file");
}

}  // namespace blobs_test
}  // namespace talix::artifacts
