// The conversation view and the runtime snapshot on a real database file:
// one turn with a tool batch and its iteration, read back whole; an unknown
// conversation; the snapshot's lists, and its first failing reader.
#include <gtest/gtest.h>

#include "batch_fixture.h"
#include "open_store_fixture.h"

namespace talix::ruvek::store {
namespace conversation_view_test {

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

TEST_F(RuvekConversationViewTest, TheSnapshotGathersThePersonasWholeState) {
    const types::RuvekRun run = running("req-1");
    const std::vector<CallPlan> plans = {{"call-1", "fs.write", R"({"path":"a"})", true}};
    ASSERT_TRUE(store().record_tool_batch(run.run_id, testing_support::tool_reply(plans),
                                          testing_support::exchange_records(plans), 1, "requires_action",
                                          std::string("tool_approval_required"), std::nullopt));
    const auto snapshot = store().snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->identity, store().identity().value());
    EXPECT_EQ(snapshot->settings, store().settings().value());
    EXPECT_EQ(snapshot->provider, store().provider_state().value());
    ASSERT_EQ(snapshot->conversations.size(), 1u);
    EXPECT_EQ(snapshot->conversations[0].conversation_id, run.conversation_id);
    ASSERT_EQ(snapshot->recent_runs.size(), 1u);
    EXPECT_EQ(snapshot->recent_runs[0].status, "requires_action");
    EXPECT_EQ(snapshot->tool_registry, store().tool_specs().value());
    EXPECT_EQ(snapshot->tool_permissions, store().tool_permissions().value());
    ASSERT_EQ(snapshot->pending_approvals.size(), 1u);
    EXPECT_EQ(snapshot->pending_approvals[0].tool_call_id, store().tool_calls_for_run(run.run_id).value()[0].tool_call_id);
    EXPECT_TRUE(snapshot->mcp_servers.empty());
    EXPECT_TRUE(snapshot->skills.empty());
    EXPECT_EQ(snapshot->receipts, store().recent_receipts().value());
    EXPECT_EQ(snapshot->updated_at.size(), std::string("2025-01-31T09:05:07.123Z").size());

    // The provider state is read first: its failure is the snapshot's.
    ASSERT_TRUE(db().exec("DELETE FROM ruvek_runtime_settings"));
    auto failed = store().snapshot();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), store().provider_state().error());
}

}  // namespace conversation_view_test
}  // namespace talix::ruvek::store
