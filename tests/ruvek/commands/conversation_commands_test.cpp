// Renaming and deleting conversations through the real dispatcher: the
// replies, the change every window is told of, each refusal with its
// sentence and nothing written, and a delete that stops the conversation's
// running reply before it removes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ruvek/store/conversations.h"
#include "run_fixture.h"

namespace talix::ruvek::commands::test {
namespace conversation_commands_test {

// "change:conversationId" of every conversation event so far.
std::vector<std::string> changes(const dispatcher::testing::TestApp& app) {
    std::vector<std::string> out;
    for (const auto& event : app.events())
        if (event.name == CONVERSATIONS_EVENT)
            out.push_back(event.payload["change"].get<std::string>() + ":" +
                          event.payload["conversationId"].get<std::string>());
    return out;
}

TEST_F(RuvekCommands, RenameAndDeleteAnswerAndTellEveryWindow) {
    auto created = call("create_ruvek_conversation", {{"input", {{"title", "Draft"}}}});
    ASSERT_TRUE(created.ok) << created.error();
    const std::string id = created.value["conversationId"].get<std::string>();
    auto other = call("create_ruvek_conversation", {{"input", json::Value::object()}});
    ASSERT_TRUE(other.ok) << other.error();
    const std::string other_id = other.value["conversationId"].get<std::string>();

    auto renamed = call("rename_ruvek_conversation", {{"input", {{"conversationId", " " + id + " "}, {"title", "  Trip to Porto "}}}});
    ASSERT_TRUE(renamed.ok) << renamed.error();
    EXPECT_EQ(renamed.value["conversationId"], id);
    EXPECT_EQ(renamed.value["title"], "Trip to Porto");
    auto read = call("read_ruvek_conversation", {{"conversationId", id}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["summary"]["title"], "Trip to Porto");

    // The reply's members in their declared order, as the page reads them.
    const auto answers = dispatcher::testing::call_and_wait(
        *m_dispatcher, m_main, "delete_ruvek_conversation",
        json::Value{{"input", {{"conversationId", id}}}}, m_app);
    ASSERT_EQ(answers.size(), 1u);
    const json::Ordered& deleted = answers[0].value;
    std::vector<std::string> keys;
    for (const auto& [key, value] : deleted.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"conversationId", "messages", "runs", "toolCalls", "approvals", "receipts"}));
    EXPECT_EQ(deleted["conversationId"], id);
    EXPECT_EQ(deleted["messages"], 0);

    auto snapshot = call("read_ruvek_runtime_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    ASSERT_EQ(snapshot.value["conversations"].size(), 1u);
    EXPECT_EQ(snapshot.value["conversations"][0]["conversationId"], other_id);
    EXPECT_EQ(changes(*m_app), (std::vector<std::string>{"created:" + id, "created:" + other_id, "renamed:" + id,
                                                         "deleted:" + id}));
}

TEST_F(RuvekCommands, RenameAndDeleteRefuseBadInputWithTheirSentences) {
    auto created = call("create_ruvek_conversation", {{"input", {{"title", "Kept as it is"}}}});
    ASSERT_TRUE(created.ok) << created.error();
    const std::string id = created.value["conversationId"].get<std::string>();
    const std::size_t events_before = changes(*m_app).size();
    const std::string before = footprint();
    struct Case {
        const char* name;
        std::string command;
        json::Value arguments;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"blank title", "rename_ruvek_conversation", {{"input", {{"conversationId", id}, {"title", "  "}}}},
         "Conversation title is required"},
        {"181 characters", "rename_ruvek_conversation",
         {{"input", {{"conversationId", id}, {"title", std::string(181, 't')}}}},
         "Conversation title exceeds 180 characters"},
        {"a line break", "rename_ruvek_conversation", {{"input", {{"conversationId", id}, {"title", "a\nb"}}}},
         std::string(store::CONVERSATION_TITLE_CONTROL)},
        {"no title", "rename_ruvek_conversation", {{"input", {{"conversationId", id}}}},
         "invalid args `input` for command `rename_ruvek_conversation`: missing field `title`"},
        {"unknown conversation", "rename_ruvek_conversation",
         {{"input", {{"conversationId", "ruvek.conversation.none"}, {"title", "x"}}}},
         std::string(store::CONVERSATION_NOT_FOUND)},
        {"delete unknown", "delete_ruvek_conversation", {{"input", {{"conversationId", "ruvek.conversation.none"}}}},
         std::string(store::CONVERSATION_NOT_FOUND)},
        {"delete without an id", "delete_ruvek_conversation", {{"input", json::Value::object()}},
         "invalid args `input` for command `delete_ruvek_conversation`: missing field `conversationId`"},
        {"an id that is SQL", "delete_ruvek_conversation",
         {{"input", {{"conversationId", "x' OR '1'='1"}}}}, std::string(store::CONVERSATION_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.command, c.arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(), before);
    }
    EXPECT_EQ(changes(*m_app).size(), events_before);
    auto read = call("read_ruvek_conversation", {{"conversationId", id}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["summary"]["title"], "Kept as it is");
}

// A delete during a reply: the run is stopped as Stop does and ends on its
// own thread (its last event sent) before its rows go.
TEST_F(RunCommands, DeletingAConversationStopsItsRunningReplyFirst) {
    ScriptedTurn slow = answer("never stored");
    std::string run_id;
    std::atomic<bool> in_provider{false};
    std::atomic<bool> saw_cancel{false};
    slow.before_answer = [&] {
        in_provider = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto run = m_state->with_current_store(
                [&](store::RuvekStore& store, const ActiveAccountAuthority&) { return store.run(run_id); });
            if (run && run->cancellation_requested) {
                saw_cancel = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const std::string failed = failed_turn("a secret plan");
    m_provider->push(std::move(slow));
    auto retry = call("retry_ruvek_run", {{"runId", failed}});
    ASSERT_TRUE(retry.ok) << retry.error();
    run_id = retry.value["run"]["runId"].get<std::string>();
    const std::string id = retry.value["conversationId"].get<std::string>();
    for (int i = 0; i < 3000 && !in_provider; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(in_provider);

    auto deleted = call("delete_ruvek_conversation", {{"input", {{"conversationId", id}}}});
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_TRUE(saw_cancel);
    EXPECT_EQ(deleted.value["runs"], 2);
    // The run had ended, cancelled, before the delete answered.
    const auto run_trail = trail(run_id);
    ASSERT_FALSE(run_trail.empty());
    EXPECT_EQ(run_trail.back(), "run_finished:cancelled");
    for (const char* table : {"ruvek_conversations", "ruvek_messages", "ruvek_runs", "ruvek_run_iterations"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(changes(*m_app).back(), "deleted:" + id);
}

}  // namespace conversation_commands_test
}  // namespace talix::ruvek::commands::test
