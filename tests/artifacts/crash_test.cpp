// Store operations stopped by a crash at their riskiest step: a resolution
// before its COMMIT leaves nothing behind; a phone chunk stopped after its
// hash was recorded and before its file, and a finalization stopped after
// its content was moved into place, each complete when sent again.
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "store_fixture.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"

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

}  // namespace crash_test
}  // namespace talix::artifacts::testing_support
