// The queue's transaction stopped by a crash after each of its writes (the
// ledger row, the projection, the outbox item, the dispatch row) leaves
// nothing on reopen; the same request sent again afterwards makes one
// message and returns the same item.
#include <gtest/gtest.h>

#include "messages_fixture.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"

namespace talix::ondova::messages::testing {
namespace crash_test {

class QueueCrash : public MessagesTest {
protected:
    std::string run_helper(const std::string& helper) {
        const auto ran = test::run_to_end({helper, db_path().string(), "key.crash"});
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : std::string();
    }
};

TEST_F(QueueCrash, StoppedAfterAnyWriteLeavesNothingAndTheRetryWritesOnce) {
    seed_conversation();
    const std::string helper = test::in_build_tree(TALIX_MESSAGES_CRASH_HELPER);
    for (const char* failpoint : {"messages.queue_inserted", "messages.queue_projected", "messages.queue_item_saved",
                                  "messages.queue_dispatch_enqueued"}) {
        SCOPED_TRACE(failpoint);
        const auto stopped = test::run_to_failpoint({helper, db_path().string(), "key.crash"}, failpoint,
                                                    failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        reopen();
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 1);  // the phone's conversation event
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_message_dispatch"), 0);
    }
    const std::string first = run_helper(helper);
    const std::string second = run_helper(helper);
    EXPECT_TRUE(first.starts_with("receipt.outbox.")) << first;
    EXPECT_EQ(first, second);
    reopen();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_message_dispatch"), 1);
}

}  // namespace crash_test
}  // namespace talix::ondova::messages::testing
