// A write stopped by a crash: after the store's commit and before the
// queueing's, the record is saved with no event, and writing the same
// record again (expecting its revision) queues it once; inside the
// queueing's transaction, after any of its writes, nothing of the event
// remains on reopen.
#include <gtest/gtest.h>

#include "artifacts_fixture.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"

namespace talix::ondova::artifacts::testing {
namespace crash_test {

class ArtifactWriteCrash : public ArtifactContinuityTest {
protected:
    std::vector<std::string> argv(const ::talix::artifacts::ArtifactRecord& record,
                                  std::optional<std::int64_t> expected = std::nullopt) {
        std::vector<std::string> args = {test::in_build_tree(TALIX_ARTIFACTS_CRASH_HELPER), m_root.string(),
                                         ::talix::artifacts::record_to_json(record).value()};
        if (expected) args.push_back(std::to_string(*expected));
        return args;
    }
    std::string write(const ::talix::artifacts::ArtifactRecord& record, std::optional<std::int64_t> expected) {
        const auto ran = test::run_to_end(argv(record, expected));
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : std::string();
    }
    std::int64_t rows(const std::string& table, const std::string& id_column, const std::string& id) {
        return count("SELECT COUNT(*) FROM " + table + " WHERE " + id_column + " = '" + id + "'");
    }
};

TEST_F(ArtifactWriteCrash, StoppedBetweenTheCommitsTheRecordIsSavedAndTheNextWriteQueuesItOnce) {
    const auto record = make_artifact("artifact.crash", "Survives the crash");
    const auto stopped = test::run_to_failpoint(argv(record), "artifact_commands.store_committed",
                                                failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(rows("artifact_records", "artifact_id", "artifact.crash"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 0);

    const std::string first = write(record, 1);
    const std::string second = write(record, 1);
    EXPECT_TRUE(first.starts_with("receipt.artifact.outbox.")) << first;
    EXPECT_EQ(first, second);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 1);
}

TEST_F(ArtifactWriteCrash, StoppedInsideTheQueueingNothingOfTheEventRemains) {
    int n = 0;
    for (const char* failpoint : {"artifact_queue.inserted", "artifact_queue.projected", "artifact_queue.item_saved"}) {
        SCOPED_TRACE(failpoint);
        const std::string id = "artifact.inside." + std::to_string(++n);
        const auto record = make_artifact(id, "Inside");
        const auto stopped = test::run_to_failpoint(argv(record), failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(rows("artifact_records", "artifact_id", id), 1);
        EXPECT_EQ(rows("ondova_continuity_ledger", "entity_id", id), 0);
        EXPECT_EQ(rows("ondova_continuity_entities", "entity_id", id), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), n - 1);

        const std::string receipt = write(record, 1);
        EXPECT_TRUE(receipt.starts_with("receipt.artifact.outbox.")) << receipt;
        EXPECT_EQ(rows("ondova_continuity_ledger", "entity_id", id), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), n);
    }
    // The stream stayed one unbroken chain.
    const auto items = outbox();
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0].event.stream_sequence, 3);
    EXPECT_EQ((*items)[0].event.integrity.previous_event_hash, (*items)[1].event.integrity.content_hash);
}

}  // namespace crash_test
}  // namespace talix::ondova::artifacts::testing
