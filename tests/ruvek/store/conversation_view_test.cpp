// The conversation view on a real database file: one turn with a tool batch
// and its iteration, read back whole; an unknown conversation.
#include <gtest/gtest.h>

#include "batch_fixture.h"
#include "open_store_fixture.h"

namespace talix::ruvek::store {
namespace {

using testing_support::CallPlan;

class RuvekConversationViewTest : public testing_support::OpenRuvekStoreTest {};

TEST_F(RuvekConversationViewTest, TheViewGathersEverythingOfOneConversation) {
    const types::RuvekRun run = running("req-1");
    const types::RuvekRun elsewhere = running("req-2");  // another conversation
    const std::vector<CallPlan> plans = {{"call-1", "fs.read", R"({"path":"a"})"}};
    ASSERT_TRUE(store().begin_iteration(run.run_id, 1));
    const auto reply = testing_support::tool_reply(plans, std::string("Reading."));
    ASSERT_TRUE(store().record_tool_batch(run.run_id, reply, testing_support::exchange_records(plans), 1, "running",
                                          std::nullopt, std::nullopt));
    ASSERT_TRUE(store().finish_iteration(run.run_id, 1, reply, 1, 0));
    ASSERT_TRUE(store().record_tool_batch(elsewhere.run_id, reply, testing_support::exchange_records(plans), 1,
                                          "running", std::nullopt, std::nullopt));

    const auto view = store().conversation(run.conversation_id);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->summary.conversation_id, run.conversation_id);
    ASSERT_EQ(view->messages.size(), 3u);
    EXPECT_EQ(view->messages[1].content, "Reading.");
    EXPECT_EQ(view->summary.last_message_preview, R"({"ok":true})");
    ASSERT_EQ(view->runs.size(), 1u);
    EXPECT_EQ(view->runs[0].run_id, run.run_id);
    ASSERT_EQ(view->tool_calls.size(), 1u);
    EXPECT_EQ(view->tool_calls[0].run_id, run.run_id);
    ASSERT_EQ(view->iterations.size(), 1u);
    EXPECT_EQ(view->iterations[0].status, "completed");
    EXPECT_EQ(view->receipts, store().receipts_for_run(run.run_id).value());
    EXPECT_EQ(view->receipts.size(), 4u);

    auto unknown = store().conversation("ruvek.conversation.none");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unable to load Ruvek conversation: no rows returned");
}

}  // namespace
}  // namespace talix::ruvek::store
