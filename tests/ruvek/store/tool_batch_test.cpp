// Tool batches on a real database file: a batch that does not match its
// reply, and every failure inside the batch's transaction, leave nothing; a
// complete batch stores the linkage, the calls with their results and
// receipts, and moves the run; a batch killed before its commit leaves
// nothing either.
#include <gtest/gtest.h>

#include "batch_fixture.h"
#include "open_store_fixture.h"
#include "ruvek/store/payloads.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::store {
namespace tool_batch_test {

using testing_support::CallPlan;

class RuvekToolBatchTest : public testing_support::OpenRuvekStoreTest {};

TEST_F(RuvekToolBatchTest, ABatchThatDoesNotMatchItsReplyOrFailsInsideWritesNothing) {
    const types::RuvekRun run = running();
    const std::vector<CallPlan> two = {{"call-1", "fs.read", R"({"path":"a"})"}, {"call-2", "fs.list", "{}"}};
    const auto reply = testing_support::tool_reply(two);
    struct Case {
        const char* name;
        types::ProviderChatResponse reply;
        std::vector<types::RuvekToolExchangeRecord> records;
        std::string next = "running";
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"one record for two calls", reply, testing_support::exchange_records({two[0]}), "running",
                     "Ruvek refused to persist an incomplete provider tool-call batch"});
    cases.push_back({"records in the other order", reply, testing_support::exchange_records({two[1], two[0]}),
                     "running", "Ruvek refused to persist an incomplete provider tool-call batch"});
    cases.push_back({"other arguments", reply,
                     testing_support::exchange_records({{"call-1", "fs.read", R"({"path":"b"})"}, two[1]}), "running",
                     "Ruvek refused to persist an incomplete provider tool-call batch"});
    const std::vector<CallPlan> shared_id = {{"call-1", "fs.read"}, {"call-1", "fs.list"}};
    cases.push_back({"two calls share one id", testing_support::tool_reply(shared_id),
                     testing_support::exchange_records(shared_id), "running",
                     std::string(PROVIDER_TOOL_CALL_IDS_INVALID)});
    auto pending = testing_support::exchange_records(two);
    pending[1].status = "pending";
    cases.push_back({"a call left pending", reply, pending, "running", "Ruvek tool-call status is invalid"});
    auto oversized = testing_support::exchange_records(two);
    oversized[1].provider_result = std::string(100000, 'x');
    cases.push_back({"a result over the message limit", reply, oversized, "running",
                     "Ruvek message exceeds 100000 characters"});
    cases.push_back({"a next status the run cannot take", reply, testing_support::exchange_records(two), "queued",
                     "Ruvek run transition from running to queued is invalid"});
    const std::string before = footprint();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorded = store().record_tool_batch(run.run_id, c.reply, c.records, 1, c.next, std::nullopt,
                                                  std::nullopt);
        ASSERT_FALSE(recorded);
        EXPECT_EQ(recorded.error(), c.error);
        EXPECT_EQ(footprint(), before);
        EXPECT_EQ(store().run(run.run_id).value().status, "running");
    }
}

TEST_F(RuvekToolBatchTest, ACompleteBatchStoresTheLinkageCallsResultsAndReceipts) {
    struct Case {
        const char* name;
        std::string next;
        std::optional<std::string> code;
        bool staged;
    };
    const Case cases[] = {
        {"the turn goes on", "running", std::nullopt, false},
        {"a call waits for approval", "requires_action", std::string("tool_approval_required"), true},
    };
    int request = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const types::RuvekRun run = running("req-" + std::to_string(++request));
        const std::vector<CallPlan> plans = {{"call-1", "fs.read", R"({"path":"a"})"},
                                             {"call-2", "fs.write", R"({"path":"b"})", c.staged}};
        auto recorded = store().record_tool_batch(run.run_id, testing_support::tool_reply(plans),
                                                  testing_support::exchange_records(plans), 3, c.next, c.code,
                                                  std::nullopt);
        ASSERT_TRUE(recorded) << recorded.error();
        ASSERT_EQ(recorded->size(), 2u);
        EXPECT_EQ(recorded->at(0).provider_call_id, "call-1");
        EXPECT_EQ(recorded->at(0).iteration, 3);
        EXPECT_EQ(recorded->at(0).status, "completed");
        EXPECT_EQ(recorded->at(1).status, c.staged ? "blocked" : "completed");
        EXPECT_EQ(recorded->at(1).arguments, json::parse_strict(R"({"path":"b"})").value());

        const auto messages = store().messages(run.conversation_id).value();
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[1].role, "assistant");
        EXPECT_EQ(messages[1].content, "");
        EXPECT_EQ(messages[1].metadata["providerContentWasNull"], true);
        EXPECT_EQ(messages[1].metadata["providerToolCalls"].size(), 2u);
        EXPECT_EQ(messages[1].metadata["providerResponseId"], "resp-1");
        EXPECT_EQ(messages[3].metadata["toolCallId"], recorded->at(1).tool_call_id);
        EXPECT_EQ(messages[3].metadata["resultStatus"], recorded->at(1).status);

        const auto run_after = store().run(run.run_id).value();
        EXPECT_EQ(run_after.status, c.next);
        EXPECT_EQ(run_after.error_code, c.code);
        EXPECT_EQ(run_after.provider_response_id, "resp-1");
        const auto receipts = store().receipts_for_run(run.run_id).value();
        // queued, claimed, one per call, the provider's, and the stop's.
        ASSERT_EQ(receipts.size(), c.staged ? 6u : 5u);
        // The batch's receipts share one millisecond, and such ties follow
        // the random receipt ids: they are found by their summaries.
        const auto with_summary = [&](std::string_view summary) {
            std::vector<types::RuvekReceipt> found;
            for (const auto& r : receipts) {
                if (r.summary == summary) found.push_back(r);
            }
            return found;
        };
        const auto ran = with_summary("ran fs.read");
        ASSERT_FALSE(ran.empty());
        EXPECT_EQ(ran[0].kind, "tool");
        const auto provider = with_summary("Ruvek received a provider response");
        ASSERT_EQ(provider.size(), 1u);
        EXPECT_EQ(provider[0].proof["toolCallCount"], 2);
        const auto stopped = with_summary("Ruvek turn stopped after tool handling");
        ASSERT_EQ(stopped.size(), c.staged ? 1u : 0u);
        if (c.staged) {
            EXPECT_EQ(stopped[0].proof, json::parse_strict(R"({"code":"tool_approval_required"})").value());
        }
        EXPECT_EQ(store().pending_tool_approvals().value().size(), c.staged ? 1u : 0u);
    }
    // Nothing of a batch in a plain column.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_calls WHERE arguments_json != '{}' OR output_json IS NOT NULL"
                    " OR error_message IS NOT NULL"),
              0);
}

TEST_F(RuvekToolBatchTest, ABatchKilledBeforeItsCommitLeavesNothing) {
    for (const char* point : {"ruvek_store.tool_batch_calls_written", "ruvek_store.tool_batch_written"}) {
        SCOPED_TRACE(point);
        const types::RuvekRun run = running(std::string("req-") + point);
        const std::string before = footprint();
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "batch", "account.3", run.run_id},
            point, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(footprint(), before);
        // The interrupted-run pass of the next opening fails the run; its
        // batch can never be half there.
        auto reopened = open_store();
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(reopened->tool_calls_for_run(run.run_id).value().size(), 0u);
    }
}

}  // namespace tool_batch_test
}  // namespace talix::ruvek::store
