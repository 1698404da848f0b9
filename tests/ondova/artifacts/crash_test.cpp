// A write stopped by a crash: the record and its outbox item commit
// together, so a kill before that commit leaves neither and one after it
// leaves both, and sending the write again queues nothing twice.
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

// Regression: the record committed first and its outbox item in a second
// transaction, so a kill between the two left a saved note that no restart
// ever queued for the phone. Now a kill anywhere before the one commit
// leaves neither; the write sent again (after the restart) saves and queues
// it once, and sending it once more adds nothing.
TEST_F(ArtifactWriteCrash, KilledBeforeTheCommitNeitherTheRecordNorItsItemRemains) {
    int n = 0;
    for (const char* failpoint : {"artifact_commands.store_written", "artifact_queue.inserted",
                                  "artifact_queue.projected", "artifact_queue.item_saved"}) {
        SCOPED_TRACE(failpoint);
        const std::string id = "artifact.inside." + std::to_string(++n);
        const auto record = make_artifact(id, "Inside");
        const auto stopped = test::run_to_failpoint(argv(record), failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(rows("artifact_records", "artifact_id", id), 0);
        EXPECT_EQ(rows("ondova_continuity_ledger", "entity_id", id), 0);
        EXPECT_EQ(rows("ondova_continuity_entities", "entity_id", id), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), n - 1);

        const std::string receipt = write(record, std::nullopt);
        EXPECT_TRUE(receipt.starts_with("receipt.artifact.outbox.")) << receipt;
        EXPECT_EQ(write(record, 1), receipt);
        EXPECT_EQ(rows("artifact_records", "artifact_id", id), 1);
        EXPECT_EQ(rows("ondova_continuity_ledger", "entity_id", id), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), n);
    }
    // The stream stayed one unbroken chain.
    const auto items = outbox();
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[0].event.stream_sequence, 4);
    EXPECT_EQ((*items)[0].event.integrity.previous_event_hash, (*items)[1].event.integrity.content_hash);
}

// A kill after the commit and before the answer: the record and its item
// are both there, once; the unanswered write sent again answers the same
// receipt and queues nothing new.
TEST_F(ArtifactWriteCrash, KilledAfterTheCommitTheRecordAndItsItemAreThereOnce) {
    const auto record = make_artifact("artifact.after", "After the commit");
    const auto stopped = test::run_to_failpoint(argv(record), "artifact_commands.committed", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(rows("artifact_records", "artifact_id", "artifact.after"), 1);
    EXPECT_EQ(rows("ondova_continuity_ledger", "entity_id", "artifact.after"), 1);
    const auto items = outbox();
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 1u);

    EXPECT_EQ(write(record, 1), (*items)[0].receipt_id + "\n");
    EXPECT_EQ(write(record, 1), (*items)[0].receipt_id + "\n");
    EXPECT_EQ(rows("ondova_continuity_ledger", "entity_id", "artifact.after"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 1);
}

}  // namespace crash_test
}  // namespace talix::ondova::artifacts::testing
