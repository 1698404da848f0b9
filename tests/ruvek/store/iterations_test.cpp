// Iterations and tool calls on a real database file: usage read from each
// provider's keys, reopened iterations, settling a tool call, and the
// completed calls a retry may reuse from its ancestry, within its bound.
#include <gtest/gtest.h>

#include "open_store_fixture.h"

namespace talix::ruvek::store {
namespace iterations_test {

types::ProviderChatResponse reply_with(const char* usage, std::size_t calls = 0) {
    types::ProviderChatResponse reply{.provider = "openai", .model = "m", .content = std::nullopt, .tool_calls = {},
                                      .response_id = std::nullopt, .reported_model = std::nullopt,
                                      .usage = json::parse_strict(usage).value()};
    for (std::size_t i = 0; i < calls; ++i) reply.tool_calls.push_back({"c" + std::to_string(i), "t", {}});
    return reply;
}

class RuvekIterationsTest : public testing_support::OpenRuvekStoreTest {};

TEST_F(RuvekIterationsTest, FinishedIterationsAddTheirUsageToTheRun) {
    struct Case {
        const char* usage;
        std::int64_t compacted;
        std::int64_t input, output, total;
        const char* stored;
    };
    const Case cases[] = {
        {R"({"prompt_tokens":1.5,"input_tokens":7,"completion_tokens":-3,"totalTokenCount":2})", 0, 7, 0, 7,
         R"({"completion_tokens":-3,"input_tokens":7,"prompt_tokens":1.5,"totalTokenCount":2})"},
        {R"({"promptTokenCount":10,"candidatesTokenCount":5})", 3, 10, 5, 15,
         R"({"candidatesTokenCount":5,"promptTokenCount":10})"},
        {"{}", 0, 0, 0, 0, "{}"},
    };
    const types::RuvekRun run = running();
    std::int64_t iteration = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        const types::RuvekRun before = store().run(run.run_id).value();
        ASSERT_TRUE(store().begin_iteration(run.run_id, ++iteration));
        ASSERT_TRUE(store().finish_iteration(run.run_id, iteration, reply_with(c.usage, 2), 1, c.compacted));
        const types::RuvekRun after = store().run(run.run_id).value();
        EXPECT_EQ(after.input_tokens - before.input_tokens, c.input);
        EXPECT_EQ(after.output_tokens - before.output_tokens, c.output);
        EXPECT_EQ(after.total_tokens - before.total_tokens, c.total);
        EXPECT_EQ(after.tool_call_count - before.tool_call_count, 2);
        EXPECT_EQ(after.completed_tool_call_count - before.completed_tool_call_count, 1);
        EXPECT_EQ(after.compacted_message_count - before.compacted_message_count, c.compacted);
        EXPECT_EQ(after.provider_call_count - before.provider_call_count, 1);
        const auto stored = store().iterations_for_run(run.run_id).value().back();
        EXPECT_EQ(stored.status, "completed");
        EXPECT_EQ(stored.compacted, c.compacted > 0);
        EXPECT_EQ(text("SELECT usage_json FROM ruvek_run_iterations WHERE iteration = " + std::to_string(iteration)),
                  c.stored);
    }
    // Beginning an earlier iteration again counts a call, never lowers the count.
    ASSERT_TRUE(store().begin_iteration(run.run_id, 2));
    const auto rerun = store().run(run.run_id).value();
    EXPECT_EQ(rerun.iteration_count, 3);
    EXPECT_EQ(rerun.provider_call_count, 4);
    const auto iterations = store().iterations_for_run(run.run_id).value();
    ASSERT_EQ(iterations.size(), 3u);
    EXPECT_EQ(iterations[1].status, "running");
    EXPECT_FALSE(iterations[1].finished_at);
    ASSERT_TRUE(db().exec("UPDATE ruvek_run_iterations SET usage_json = 'not json' WHERE iteration = 3"));
    EXPECT_EQ(store().iterations_for_run(run.run_id).value()[2].usage, json::Value::object());
}

TEST_F(RuvekIterationsTest, AToolCallIsSettledOnlyIntoASettledStatus) {
    const types::RuvekRun run = running();
    const auto args = json::parse_strict(R"({"q":"x"})").value();
    const auto created = store().create_tool_call_at_iteration(run.run_id, "call-1", "web.search", args, 2);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->status, "pending");
    EXPECT_TRUE(created->tool_call_id.starts_with("ruvek.tool-call."));
    for (const char* status : {"pending", "running", ""}) {
        SCOPED_TRACE(status);
        auto refused = store().complete_tool_call(created->tool_call_id, status, std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Ruvek tool-call status is invalid");
    }
    auto failed = store().complete_tool_call(created->tool_call_id, "failed", std::nullopt, std::string("timeout"));
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->arguments, args);
    EXPECT_EQ(failed->error_message, "timeout");
    EXPECT_TRUE(failed->completed_at);
    auto missing = store().tool_call("ruvek.tool-call.none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Unable to load Ruvek tool call: ")) << missing.error();
}

TEST_F(RuvekIterationsTest, ARetryReusesCompletedCallsOfItsAncestryWithinTheBound) {
    // A chain of 18 runs, each retrying the one before.
    const types::RuvekRun first = queued();
    std::vector<types::RuvekRun> chain = {first};
    for (int i = 1; i < 18; ++i) {
        auto next = store().insert_run_snapshot(first.conversation_id, first.requester_message_id, std::nullopt, "",
                                                std::nullopt, "m", "authorized_content_only.v1",
                                                first.requester_message_id, chain.back().run_id, true);
        ASSERT_TRUE(next) << next.error();
        chain.push_back(*next);
    }
    EXPECT_FALSE(store().completed_tool_source_run_id(chain[0]).value());
    // Without completed calls anywhere: the 16th run finds none, the 17th
    // examines 16 candidates and stops.
    EXPECT_FALSE(store().completed_tool_source_run_id(chain[15]).value());
    auto bounded = store().completed_tool_source_run_id(chain[16]);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error(), "Ruvek retry ancestry exceeds the supported bound");

    const auto done = store().create_tool_call_at_iteration(first.run_id, "c1", "t", json::Value::object(), 1).value();
    ASSERT_TRUE(store().complete_tool_call(done.tool_call_id, "completed", json::Value::object(), std::nullopt));
    const auto refused = store().create_tool_call_at_iteration(first.run_id, "c2", "t", json::Value::object(), 1).value();
    ASSERT_TRUE(store().complete_tool_call(refused.tool_call_id, "failed", std::nullopt, std::string("no")));
    EXPECT_EQ(store().completed_tool_source_run_id(chain[16]).value(), first.run_id);
    auto too_far = store().completed_tool_source_run_id(chain[17]);
    ASSERT_FALSE(too_far);
    EXPECT_EQ(too_far.error(), "Ruvek retry ancestry exceeds the supported bound");

    const auto own = store().create_tool_call_at_iteration(chain[1].run_id, "c3", "t", json::Value::object(), 1).value();
    ASSERT_TRUE(store().complete_tool_call(own.tool_call_id, "completed", json::Value::object(), std::nullopt));
    const auto reused = store().completed_tool_calls_for_retry(chain[2]);
    ASSERT_TRUE(reused) << reused.error();
    ASSERT_EQ(reused->size(), 1u);
    EXPECT_EQ(reused->at(0).tool_call_id, own.tool_call_id);
    const auto with_source = store().completed_tool_calls_for_retry(chain[1]).value();
    ASSERT_EQ(with_source.size(), 2u);
    EXPECT_EQ(with_source[0].tool_call_id, own.tool_call_id);
    EXPECT_EQ(with_source[1].tool_call_id, done.tool_call_id);
}

}  // namespace iterations_test
}  // namespace talix::ruvek::store
