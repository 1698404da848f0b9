// Store operations stopped by a crash at their riskiest step: a resolution
// before its COMMIT leaves nothing behind; a phone chunk stopped after its
// hash was recorded and before its file, one stopped after its file and
// before its row, and a finalization stopped after its content was moved
// into place, each complete when sent again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "artifacts/file_primitives.h"

#include "crypto/sha256.h"
#include "store_fixture.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"
#include "support/file_text.h"

namespace talix::artifacts::testing_support {
namespace crash_test {

class StoreCrashTest : public ArtifactStoreTest {
protected:
    // The helper's command line: the mode, the store's two paths, the rest.
    std::vector<std::string> helper(std::vector<std::string> args) {
        std::vector<std::string> argv = {test::in_build_tree(TALIX_ARTIFACTS_STORE_CRASH_HELPER), args.front(),
                                         database().string(), blob_root().string()};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return argv;
    }
    // The staging files under the blob root, each by its name's fixed start
    // (".content-" or ".<n>.chunk."), sorted.
    std::vector<std::string> temporary_files() {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(blob_root())) {
            const std::string name = entry.path().filename().string();
            if (!name.ends_with(".tmp")) continue;
            if (name.starts_with(".content-")) out.push_back(".content-");
            else out.push_back(name.substr(0, name.find(".chunk.") + 7));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(StoreCrashTest, AResolutionKilledBeforeCommitLeavesTheConflictOpenAndCompletesOnRetry) {
    auto base = make_record("crash", "Stored", 7);
    base.owner_account_ref = std::string(OWNER);
    ASSERT_TRUE(store().persist_owned(OWNER, base));
    auto incoming = make_record("crash", "Incoming", 9);
    auto clash = store().write_scoped(ArtifactWriteRequest{.record = incoming, .expected_revision = 1}, owner());
    ASSERT_TRUE(clash && clash->conflict_id);
    const std::string id = *clash->conflict_id;

    const auto args = helper({"resolve", id, "applyIncomingAsNewRevision"});
    const auto stopped = test::run_to_failpoint(args, "artifacts.resolution_before_commit", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts WHERE status = 'open'"), 1);
    EXPECT_EQ(count("SELECT revision FROM artifact_records WHERE artifact_id = 'crash'"), 7);
    EXPECT_EQ(count("SELECT MAX(revision) FROM artifact_revisions WHERE artifact_id = 'crash'"), 7);

    const auto retried = test::run_to_end(args);
    ASSERT_TRUE(retried) << retried.error();
    const auto stored = *store().read_scoped("crash", owner());
    EXPECT_EQ(stored->revision, 10);
    EXPECT_EQ(stored->title, "Incoming");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_conflicts WHERE status = 'resolved'"), 1);
}

TEST_F(StoreCrashTest, AnIntakeKilledBetweenItsHashAndItsChunkTakesTheSameChunkAgain) {
    const std::string bytes = "0123456789";
    ASSERT_TRUE(store().accept_continuity_blob_manifest_scoped("phone", crypto::sha256_hex(bytes), 10, 4, 3,
                                                               std::nullopt, std::nullopt, owner()));
    const auto args = helper({"intake", "phone", "1", "4567"});
    const auto stopped = test::run_to_failpoint(args, "artifacts.continuity_hash_recorded", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), 0);
    EXPECT_EQ(store().load_manifest_owned(OWNER, "phone")->chunk_hashes[1], crypto::sha256_hex("4567"));

    // Other bytes for that index are refused; the same chunk is stored.
    auto other = store().put_continuity_blob_chunk_scoped("phone", 1, crypto::sha256_hex("abcd"), "abcd", owner());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "blob chunk index was reused with different content");
    const auto retried = test::run_to_end(args);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(store().blob_resume_state_owned(OWNER, "phone")->missing_chunk_indexes,
              (std::vector<std::uint64_t>{0, 2}));
}

TEST_F(StoreCrashTest, AFinalizeKilledAfterItsContentMovedMarksTheBlobCompleteOnRetry) {
    const std::string bytes = "0123456789";
    ASSERT_TRUE(store().accept_continuity_blob_manifest_scoped("whole", crypto::sha256_hex(bytes), 10, 4, 3,
                                                               std::nullopt, std::nullopt, owner()));
    for (std::uint64_t i = 0; i < 3; ++i) {
        const std::string chunk = bytes.substr(i * 4, 4);
        ASSERT_TRUE(store().put_continuity_blob_chunk_scoped("whole", i, crypto::sha256_hex(chunk), chunk, owner()));
    }
    const auto args = helper({"finalize", "whole"});
    const auto stopped = test::run_to_failpoint(args, "artifacts.blob_content_in_place", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests WHERE status = 'complete'"), 0);

    const auto retried = test::run_to_end(args);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests WHERE status = 'complete'"), 1);
}

// Nothing of an upload lives in the process between puts: a put killed
// once its chunk file is in place (no row yet) and the process started
// again finds the chunk missing, adopts the file when it is sent again, and
// finalization, in yet another process, proves every chunk from disk. A
// chunk altered while no process ran is refused there, nothing published.
TEST_F(StoreCrashTest, AnUploadKilledBetweenPutsResumesInNewProcessesAndFinalizationProvesTheChunks) {
    const std::string bytes = "0123456789";
    for (const bool alter : {false, true}) {
        SCOPED_TRACE(alter ? "chunk 0 altered while stopped" : "untouched");
        const std::string id = alter ? "restart.altered" : "restart";
        ASSERT_TRUE(store().accept_continuity_blob_manifest_scoped(id, crypto::sha256_hex(bytes), 10, 4, 3,
                                                                   std::nullopt, std::nullopt, owner()));
        ASSERT_TRUE(test::run_to_end(helper({"intake", id, "0", "0123"})));
        const auto second = helper({"intake", id, "1", "4567"});
        const auto stopped = test::run_to_failpoint(second, "artifacts.chunk_file_written", failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        const auto chunks = blob_root() / std::string(OWNER) / crypto::sha256_hex(id) / "chunks";
        EXPECT_TRUE(std::filesystem::exists(chunks / "00000001.chunk"));
        EXPECT_EQ(store().blob_resume_state_owned(OWNER, id)->missing_chunk_indexes,
                  (std::vector<std::uint64_t>{1, 2}));
        if (alter) std::ofstream(chunks / "00000000.chunk", std::ios::binary) << "zzzz";

        ASSERT_TRUE(test::run_to_end(second));
        ASSERT_TRUE(test::run_to_end(helper({"intake", id, "2", "89"})));
        EXPECT_TRUE(store().blob_resume_state_owned(OWNER, id)->complete);
        const auto finalize = helper({"finalize", id});
        const auto done = test::run_to_end(finalize);
        const auto content = chunks.parent_path() / "content";
        if (!alter) {
            ASSERT_TRUE(done) << done.error();
            std::ifstream in(content, std::ios::binary);
            EXPECT_EQ(::talix::test::stream_text(in), bytes);
            EXPECT_EQ(store().blob_status_owned(OWNER, id)->value_or(""), "complete");
        } else {
            ASSERT_FALSE(done);
            EXPECT_NE(done.error().find("blob chunk durable content failed manifest verification"), std::string::npos)
                << done.error();
            EXPECT_FALSE(std::filesystem::exists(content));
            EXPECT_EQ(store().blob_status_owned(OWNER, id)->value_or(""), "pending");
        }
    }
    EXPECT_TRUE(temporary_files().empty());
}

// Regression: uploads killed mid-write left their staging files in the blob
// store for good (22 kills during phone uploads left two, 5.4 MB and 1 MiB).
// The start-up sweep removes a chunk's and an assembly's cut-off temporary
// file, and the upload then completes as if nothing had happened.
TEST_F(StoreCrashTest, TemporaryFilesOfKilledUploadsAreSweptAtTheNextStart) {
    const std::string bytes = "0123456789";
    ASSERT_TRUE(store().accept_continuity_blob_manifest_scoped("cut", crypto::sha256_hex(bytes), 10, 4, 3,
                                                               std::nullopt, std::nullopt, owner()));
    const auto chunk = helper({"intake", "cut", "1", "4567"});
    ASSERT_TRUE(test::run_to_failpoint(chunk, "artifacts.temporary_written", failpoint::Action::exit));
    for (std::uint64_t i : {0, 2}) {
        const std::string piece = bytes.substr(i * 4, 4);
        ASSERT_TRUE(store().put_continuity_blob_chunk_scoped("cut", i, crypto::sha256_hex(piece), piece, owner()));
    }
    ASSERT_TRUE(test::run_to_end(chunk));
    const auto finalize = helper({"finalize", "cut"});
    ASSERT_TRUE(test::run_to_failpoint(finalize, "artifacts.content_assembled", failpoint::Action::exit));
    const auto blob_dir = blob_root() / std::string(OWNER) / crypto::sha256_hex("cut");
    EXPECT_EQ(temporary_files(), (std::vector<std::string>{".00000001.chunk.", ".content-"}))
        << "each kill left its staging file";

    EXPECT_EQ(sweep_blob_temporary_files(blob_root()), 2u);
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_FALSE(std::filesystem::exists(blob_dir / "content"));
    ASSERT_TRUE(test::run_to_end(finalize));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests WHERE status = 'complete'"), 1);
    EXPECT_EQ(sweep_blob_temporary_files(blob_root()), 0u);
}

// The sweep removes only the store's own staging names in its own folders,
// and never a file a live write (here a locked temporary, as another
// process of this user would hold it) is still filling.
TEST_F(StoreCrashTest, TheSweepLeavesLiveWritesAndEverythingElseAlone) {
    const std::string bytes = "0123";
    ASSERT_TRUE(store().accept_continuity_blob_manifest_scoped("kept", crypto::sha256_hex(bytes), 4, 4, 1,
                                                               std::nullopt, std::nullopt, owner()));
    ASSERT_TRUE(store().put_continuity_blob_chunk_scoped("kept", 0, crypto::sha256_hex(bytes), bytes, owner()));
    const auto blob_dir = blob_root() / std::string(OWNER) / crypto::sha256_hex("kept");
    const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    auto live = create_locked_temporary(blob_dir / "chunks", ".00000000.chunk.");
    ASSERT_TRUE(live) << live.error();
    const std::vector<std::filesystem::path> others = {
        blob_dir / "content.tmp",
        blob_dir / (".content-" + uuid + ".tmp.bak"),
        blob_dir / ".content-not-a-uuid.tmp",
        blob_dir / ".content-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp",
        blob_dir / "chunks" / (".x.chunk." + uuid + ".tmp"),
        blob_dir / "chunks" / (".content-" + uuid + ".tmp"),
        blob_dir / (".00000000.chunk." + uuid + ".tmp"),
        blob_root() / std::string(OWNER) / (".content-" + uuid + ".tmp"),
        blob_root() / "not-an-account" / crypto::sha256_hex("kept") / (".content-" + uuid + ".tmp"),
        blob_dir / "chunks" / "00000000.chunk",
    };
    for (const auto& path : others) {
        std::filesystem::create_directories(path.parent_path());
        if (!std::filesystem::exists(path)) std::ofstream(path) << "x";
    }
    // A folder and a link with a staging name are no staging files.
    std::filesystem::create_directory(blob_dir / (".content-" + uuid.substr(0, 35) + "a.tmp"));
    std::filesystem::create_symlink(blob_dir / "chunks" / "00000000.chunk",
                                    blob_dir / "chunks" / (".00000007.chunk." + uuid + ".tmp"));

    EXPECT_EQ(sweep_blob_temporary_files(blob_root()), 0u);
    EXPECT_TRUE(std::filesystem::exists(live->path));
    for (const auto& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::is_symlink(blob_dir / "chunks" / (".00000007.chunk." + uuid + ".tmp")));
    EXPECT_TRUE(std::filesystem::is_directory(blob_dir / (".content-" + uuid.substr(0, 35) + "a.tmp")));

    // Once the write's descriptor is closed (its process gone), it is swept.
    live->fd.reset();
    EXPECT_EQ(sweep_blob_temporary_files(blob_root()), 1u);
    EXPECT_FALSE(std::filesystem::exists(live->path));
    EXPECT_EQ(sweep_blob_temporary_files(blob_root() / "missing"), 0u);
}

}  // namespace crash_test
}  // namespace talix::artifacts::testing_support
