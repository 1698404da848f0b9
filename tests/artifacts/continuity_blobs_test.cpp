// Blobs announced by the phone without chunk hashes: the chunk arithmetic,
// the signed chunk hash, the placeholders replaced one by one, and the
// resume state across repeated announcements and chunks.
#include <thread>

#include "crypto/sha256.h"
#include "store_fixture.h"

namespace talix::artifacts {
namespace continuity_blobs_test {

using testing_support::ArtifactStoreTest;
using testing_support::OWNER;

constexpr std::string_view TEN = "0123456789";

class ContinuityBlobTest : public ArtifactStoreTest {
protected:
    Result<BlobResumeState> announce(std::string_view id, std::string_view bytes, std::uint64_t chunk,
                                     std::uint64_t count, std::optional<std::string> media = "text/plain") {
        return store().accept_continuity_blob_manifest_scoped(id, crypto::sha256_hex(bytes), bytes.size(), chunk,
                                                              count, "ten.txt", media, owner());
    }
    Result<BlobResumeState> send(std::string_view id, std::uint64_t index, std::string_view bytes) {
        return store().put_continuity_blob_chunk_scoped(id, index, crypto::sha256_hex(bytes), bytes, owner());
    }
    std::string manifest_json(std::string_view id) {
        auto text = store().connection().query_one(
            "SELECT manifest_json FROM artifact_blob_manifests WHERE blob_id = ?1",
            [](const storage::Statement& r) { return r.column_text(0); }, std::string(id));
        return text && *text ? **text : std::string();
    }
};

TEST(PendingChunkHash, IsTheDigestOfItsTaggedMaterialAndDiffersPerBlobAndIndex) {
    using namespace std::string_literals;
    EXPECT_EQ(continuity_pending_chunk_hash("blob-1", 12),
              crypto::sha256_hex("continuity.pending-chunk.v1\0blob-1\0"s + "12"));
    EXPECT_NE(continuity_pending_chunk_hash("blob-1", 1), continuity_pending_chunk_hash("blob-1", 2));
    EXPECT_NE(continuity_pending_chunk_hash("blob-1", 1), continuity_pending_chunk_hash("blob-2", 1));
    // "blob-1" index 12 and "blob-11" index 2 cannot meet: the zero byte
    // separates the id from the index.
    EXPECT_NE(continuity_pending_chunk_hash("blob-1", 12), continuity_pending_chunk_hash("blob-11", 2));
}

TEST_F(ContinuityBlobTest, AnnouncementsAreCheckedBeforeAnythingIsStored) {
    struct Case {
        const char* name;
        std::uint64_t length, chunk, count;
        std::optional<std::string> owner;
        std::string error;
    };
    const Case cases[] = {
        {"chunk size 0", 10, 0, 1, std::string(OWNER), "blob manifest size arithmetic overflowed"},
        {"length overflows", UINT64_MAX, 4, 1, std::string(OWNER), "blob manifest size arithmetic overflowed"},
        {"two chunks for ten bytes of four", 10, 4, 2, std::string(OWNER),
         "blob manifest chunk count does not match byte length"},
        {"four chunks", 10, 4, 4, std::string(OWNER), "blob manifest chunk count does not match byte length"},
        {"empty blob, one chunk", 0, 4, 1, std::string(OWNER), "blob manifest is incomplete or invalid"},
        {"a chunk count past the limit", 1ull << 32, 1, 1ull << 32, std::string(OWNER),
         "blob manifest chunk count exceeds the per-blob limit"},
        {"no account", 10, 4, 3, std::nullopt, std::string(ACCOUNT_REQUIRED)},
        {"owner account.0", 10, 4, 3, "account.0", "artifact owner account ref is invalid"},
        {"owner account.01", 10, 4, 3, "account.01", "artifact owner account ref is invalid"},
        {"owner of 20 digits", 10, 4, 3, "account.12345678901234567890", "artifact owner account ref is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = store().accept_continuity_blob_manifest_scoped("b", std::string(64, 'a'), c.length, c.chunk,
                                                                      c.count, std::nullopt, std::nullopt, c.owner);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests"), 0);
}

TEST_F(ContinuityBlobTest, TenBytesInChunksOfFourArriveOutOfOrderAndFinalize) {
    auto announced = announce("ten", TEN, 4, 3);
    ASSERT_TRUE(announced) << announced.error();
    EXPECT_EQ(announced->missing_chunk_indexes, (std::vector<std::uint64_t>{0, 1, 2}));
    const auto stored = manifest_from_json(manifest_json("ten"));
    ASSERT_TRUE(stored) << stored.error();
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(stored->chunk_hashes[i], continuity_pending_chunk_hash("ten", i));

    EXPECT_EQ(store().continuity_blob_chunk_offset_scoped("ten", 2, owner()).value(), 8u);
    auto outside = store().continuity_blob_chunk_offset_scoped("ten", 3, owner());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "blob chunk index is outside the manifest");

    auto last = send("ten", 2, TEN.substr(8));
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->missing_chunk_indexes, (std::vector<std::uint64_t>{0, 1}));
    // Sent again with the same hash: accepted, one row.
    ASSERT_TRUE(send("ten", 2, TEN.substr(8)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks WHERE blob_id = 'ten' AND chunk_index = 2"), 1);
    // The repeated announcement resumes where the store stands.
    EXPECT_EQ(announce("ten", TEN, 4, 3)->missing_chunk_indexes, (std::vector<std::uint64_t>{0, 1}));

    ASSERT_TRUE(send("ten", 0, TEN.substr(0, 4)));
    auto done = send("ten", 1, TEN.substr(4, 4));
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->complete);
    EXPECT_EQ(manifest_from_json(manifest_json("ten"))->chunk_hashes[1], crypto::sha256_hex(TEN.substr(4, 4)));
    ASSERT_TRUE(store().finalize_blob_scoped("ten", owner()));
}

TEST_F(ContinuityBlobTest, ChunksAreRefusedUnlessTheirSignedHashAndPlaceHold) {
    ASSERT_TRUE(announce("ten", TEN, 4, 3));
    ASSERT_TRUE(send("ten", 1, TEN.substr(4, 4)));
    const std::string manifest_before = manifest_json("ten");
    std::string upper = crypto::sha256_hex(TEN.substr(0, 4));
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* name;
        std::string blob;
        std::uint64_t index;
        std::string hash;
        std::string bytes;
        std::string error;
    };
    const std::string first(TEN.substr(0, 4));
    const Case cases[] = {
        {"capital signed hash", "ten", 0, upper, first, "blob chunk hash does not match the signed chunk message"},
        {"hash of other bytes", "ten", 0, crypto::sha256_hex("abcd"), first,
         "blob chunk hash does not match the signed chunk message"},
        {"short hash", "ten", 0, crypto::sha256_hex(first).substr(1), first,
         "blob chunk hash does not match the signed chunk message"},
        {"index equal to the count", "ten", 3, crypto::sha256_hex("xy"), "xy",
         "blob chunk index is outside the manifest"},
        {"offset overflows", "ten", UINT64_MAX / 2, crypto::sha256_hex("xy"), "xy", "blob chunk offset overflowed"},
        {"last chunk of four bytes", "ten", 2, crypto::sha256_hex("89ab"), "89ab",
         "blob chunk length does not match manifest"},
        {"other bytes for a stored index", "ten", 1, crypto::sha256_hex("WXYZ"), "WXYZ",
         "blob chunk index was reused with different content"},
        {"unknown blob", "nine", 0, crypto::sha256_hex(first), first,
         "blob manifest was not found for the authenticated account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = store().put_continuity_blob_chunk_scoped(c.blob, c.index, c.hash, c.bytes, owner());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(manifest_json("ten"), manifest_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), 1);
}

TEST_F(ContinuityBlobTest, AnAnnouncementDifferingFromTheStoredOneIsRefused) {
    ASSERT_TRUE(announce("ten", TEN, 4, 3));
    struct Case {
        const char* name;
        std::string sha;
        std::optional<std::string> file_name, media;
    };
    const Case cases[] = {
        {"another media type", crypto::sha256_hex(TEN), "ten.txt", "text/markdown"},
        {"no media type", crypto::sha256_hex(TEN), "ten.txt", std::nullopt},
        {"another file name", crypto::sha256_hex(TEN), "eleven.txt", "text/plain"},
        {"another digest", crypto::sha256_hex("x"), "ten.txt", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = store().accept_continuity_blob_manifest_scoped("ten", c.sha, 10, 4, 3, c.file_name, c.media,
                                                                      owner());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "blob manifest id was reused with different content");
    }
    // The phone link now announces no name: a manifest stored with one
    // before still matches.
    EXPECT_TRUE(store().accept_continuity_blob_manifest_scoped("ten", crypto::sha256_hex(TEN), 10, 4, 3, std::nullopt,
                                                               "text/plain", owner()));
}

// Two intakes of one blob at once each rewrite the whole stored manifest;
// without one transaction around the read and the write, one entry is lost
// and the blob can never complete.
TEST_F(ContinuityBlobTest, ConcurrentIntakesOfOneBlobKeepEveryEntry) {
    std::string bytes(64, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(announce("many", bytes, 4, 16));
    std::vector<std::thread> senders;
    std::vector<std::string> errors(4);
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            auto own = ArtifactStore::open(database(), blob_root());
            if (!own) {
                errors[t] = own.error();
                return;
            }
            for (std::uint64_t i = static_cast<std::uint64_t>(t); i < 16; i += 4) {
                const std::string chunk = bytes.substr(i * 4, 4);
                auto sent =
                    own->put_continuity_blob_chunk_scoped("many", i, crypto::sha256_hex(chunk), chunk, owner());
                if (!sent) errors[t] = sent.error();
            }
        });
    }
    for (auto& s : senders) s.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    const auto manifest = manifest_from_json(manifest_json("many"));
    ASSERT_TRUE(manifest);
    for (std::uint64_t i = 0; i < 16; ++i) {
        EXPECT_EQ(manifest->chunk_hashes[i], crypto::sha256_hex(bytes.substr(i * 4, 4))) << i;
    }
    EXPECT_TRUE(store().blob_resume_state_owned(OWNER, "many")->complete);
}

}  // namespace continuity_blobs_test
}  // namespace talix::artifacts
