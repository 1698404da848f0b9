// A child killed at each phase boundary of the scheduler's writes: inside a
// due schedule's savepoint, after a reply's delivery before the run's
// completion, and inside a schedule change's transaction. Each step is all
// or nothing, and at the next start a run left running is failed with
// "process_restarted" (and may be retried) instead of running twice.
#include <gtest/gtest.h>

#include "scheduler/runs.h"
#include "scheduler/worker.h"
#include "scheduler_fixture.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::scheduler::crash_test {

using testing::SchedulerSuite;

class CrashTest : public SchedulerSuite {
protected:
    void SetUp() override {
        SchedulerSuite::SetUp();
        if (HasFatalFailure()) return;
        m_conversation = seed_conversation();
    }

    void stop_at(const std::vector<std::string>& arguments, const char* failpoint) {
        std::vector<std::string> argv{talix::test::in_build_tree(SCHEDULER_CRASH_HELPER)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto stopped = talix::test::run_to_failpoint(argv, failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
    }

    std::string rows() {
        std::string out;
        for (const char* table : {"scheduler_schedules", "scheduler_runs", "scheduler_receipts",
                                  "ondova_continuity_ledger", "ondova_continuity_receipts"})
            out += std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
        return out;
    }

    std::string m_conversation;
};

TEST_F(CrashTest, AKilledDuePassLeavesTheScheduleDueAndQueuesItOnceLater) {
    const auto created = create(ruvek_input(m_conversation));
    advance(60);
    const std::string before = rows();
    stop_at({"due"}, "scheduler.due_run_inserted");
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(text("SELECT next_run_at FROM scheduler_schedules"), "2026-01-05T10:01:00Z");
    auto database = db();
    ondova::crypto::OsContinuityKeyStore keyring;
    ondova::crypto::OperationKeyCache keys(keyring);
    auto due = storage::queue_due_runs(database, keys, 7, types::now());
    ASSERT_TRUE(due) << due.error();
    EXPECT_EQ(due->queued_runs.size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs"), 1);
}

TEST_F(CrashTest, AKillAfterDeliveryLeavesOneReplyAndTheRunIsRecoveredAtTheNextStart) {
    const auto created = create(ruvek_input(m_conversation));
    auto run = call("run_schedule_now", {{"input", {{"scheduleId", created["scheduleId"]}, {"idempotencyKey", "click-0001"}}}});
    ASSERT_TRUE(run.ok) << run.error();
    const std::string run_id = run.value["runId"];
    auto database = db();
    ASSERT_TRUE(storage::claim_queued_runs(database, 7, 3));
    stop_at({"deliver", run_id, "Delivered before the crash."}, "scheduler.result_delivered");
    EXPECT_EQ(run_status(run_id), "running");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'desktop-outbox'"), 2);  // schedule + reply

    // The next start: a fresh state recovers the run at its first tick.
    auto restarted = std::make_shared<SchedulerState>(m_root, testing::DEVICE_TEXT, m_states.get());
    worker::run_tick(*m_states, *restarted);
    EXPECT_EQ(text("SELECT status || '|' || error_code FROM scheduler_runs WHERE run_id = '" + run_id + "'"),
              "failed|process_restarted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'desktop-outbox'"), 2);
    auto retried = call("retry_schedule_run", {{"input", {{"runId", run_id}}}});
    ASSERT_TRUE(retried.ok) << retried.error();
    EXPECT_EQ(retried.value["attempt"], 2);
}

TEST_F(CrashTest, AKilledScheduleChangeLeavesNoScheduleEventOrOutboxItem) {
    // A research schedule: the helper runs without the Ruvek runtime.
    json::Value input = ruvek_input(m_conversation);
    input["capability"] = "research";
    const std::string before = rows();
    stop_at({"change", input.dump()}, "scheduler.change_written");
    EXPECT_EQ(rows(), before);
    // The same change afterwards commits whole.
    create(input);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_schedules"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id LIKE 'stream.talix.schedules.%'"), 1);
}

}  // namespace talix::scheduler::crash_test
