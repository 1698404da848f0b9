// A run killed inside its provider step or its tool phase: reopened, the
// run is failed "runtime_interrupted" and no half-recorded batch exists.
#include "base/failpoint.h"
#include "ruvek/runtime/run_fixture.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::runtime {
namespace crash_test {

using testing_support::answer;
using testing_support::calls;

class RunCrashTest : public testing_support::RunLoopTest {};

TEST_F(RunCrashTest, ARunKilledMidStepIsInterruptedWithNoHalfBatch) {
    const auto endpoints = m_provider->endpoints();
    int serial = 0;
    for (const char* point : {"ruvek_runtime.provider_replied", "ruvek_runtime.tool_batch_executed",
                              "ruvek_store.tool_batch_calls_written", "ruvek_store.tool_batch_written"}) {
        SCOPED_TRACE(point);
        const json::Value a = at("a.txt");
        const json::Value b = at("b.txt");
        m_provider->push_all({calls({{"k" + std::to_string(++serial), "fs.read", a},
                                     {"k" + std::to_string(++serial), "fs.read", b}}),
                              answer("Never stored.")});
        const auto run = queued(std::string("req-") + point);
        const std::size_t messages_before = store().messages(run.conversation_id).value().size();
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_RUVEK_RUNTIME_CRASH_HELPER), db_path(), run.run_id,
             m_workspace->path().string(), endpoints.openai, endpoints.extra_ca_file.string()},
            point, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();

        auto reopened = open_store();
        ASSERT_TRUE(reopened) << reopened.error();
        const auto after = reopened->run(run.run_id);
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(after->status, "failed");
        EXPECT_EQ(after->error_code, std::optional<std::string>("runtime_interrupted"));
        EXPECT_EQ(reopened->tool_calls_for_run(run.run_id).value().size(), 0u);
        EXPECT_EQ(reopened->messages(run.conversation_id).value().size(), messages_before);
        // What the killed run never asked for is not the next run's.
        m_provider->clear();
    }
}

TEST_F(RunCrashTest, ALoopEndingKilledBeforeItsCommitLeavesNoHalfEnding) {
    // A resumed run first started long ago times out at once; killed inside
    // that ending, it keeps neither the status nor the receipt or exit
    // reason of the time-out: all three commit together or not at all.
    const auto endpoints = m_provider->endpoints();
    const auto run = queued("req-ending");
    ASSERT_TRUE(db().exec("UPDATE ruvek_runs SET started_at = '2020-01-01T00:00:00.000Z' WHERE run_id = '" +
                          run.run_id + "'"));
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_RUVEK_RUNTIME_CRASH_HELPER), db_path(), run.run_id,
         m_workspace->path().string(), endpoints.openai, endpoints.extra_ca_file.string()},
        "ruvek_store.run_end_written", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(m_provider->request_count(), 0u);

    auto reopened = open_store();
    ASSERT_TRUE(reopened) << reopened.error();
    const auto after = reopened->run(run.run_id);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, "failed");
    EXPECT_EQ(after->error_code, std::optional<std::string>("runtime_interrupted"));
    EXPECT_NE(after->exit_reason, std::optional<std::string>("timeout(7200s)"));
    const auto receipts = reopened->receipts_for_run(run.run_id);
    ASSERT_TRUE(receipts) << receipts.error();
    for (const auto& receipt : *receipts) {
        EXPECT_NE(receipt.summary, "Ruvek run timed out");
    }
}

}  // namespace crash_test
}  // namespace talix::ruvek::runtime
