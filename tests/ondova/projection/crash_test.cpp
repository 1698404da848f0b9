// A child killed between the entity row and the domain write of a projection
// leaves neither behind; the same child left to run leaves both.
#include <gtest/gtest.h>

#include "fixture.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ondova::communications {
namespace {

using projection_testing::ProjectionTest;

class ProjectionCrash : public ProjectionTest {};

TEST_F(ProjectionCrash, KilledBetweenEntityAndDomainWriteLeavesNeither) {
    const std::string helper = test::in_build_tree(TALIX_PROJECTION_CRASH_HELPER);
    for (const auto action : {failpoint::Action::exit, failpoint::Action::abort}) {
        SCOPED_TRACE(action == failpoint::Action::exit ? "exit" : "abort");
        const auto stopped = test::run_to_failpoint({helper, db_path().string()}, "projection.entity_written", action);
        ASSERT_TRUE(stopped) << stopped.error();
        // Reopened as the next start would open it.
        m_db.reset();
        auto reopened = storage::Connection::open(db_path());
        ASSERT_TRUE(reopened) << reopened.error();
        m_db.emplace(std::move(*reopened));
        ASSERT_TRUE(m_db->apply_recipe());
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages"), 0);
    }

    process::Command command(helper);
    command.arg(db_path().string());
    process::CaptureLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ran = process::run_captured(command, limits);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities WHERE event_id = 'event.crash'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages WHERE message_id = 'msg.crash'"), 1);
}

}  // namespace
}  // namespace talix::ondova::communications
