// Conversations and messages on a real database file: titles, message order
// and previews, the checks of an appended message (first violation only,
// nothing written), the pairing of tool results with the calls an earlier
// assistant message requested, request ids, and the rewrite of a tool
// result.
#include <gtest/gtest.h>

#include "open_store_fixture.h"
#include "ruvek/store/payloads.h"

namespace talix::ruvek::store {
namespace conversations_test {

json::Value j(const char* text) { return json::parse_strict(text).value(); }

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class RuvekConversationsTest : public testing_support::OpenRuvekStoreTest {};

TEST_F(RuvekConversationsTest, ConversationTitlesAreCheckedAndSealed) {
    struct Case {
        const char* name;
        std::optional<std::string> title;
        std::string expected;  // the title, or the error
        bool ok;
    };
    const Case cases[] = {
        {"no title", std::nullopt, "New Ruvek conversation", true},
        {"trimmed", std::string("  Tax return  "), "Tax return", true},
        {"180 characters", repeat("é", 180), repeat("é", 180), true},
        {"only spaces", std::string("   "), "Conversation title is required", false},
        {"181 characters", repeat("é", 181), "Conversation title exceeds 180 characters", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = count("SELECT COUNT(*) FROM ruvek_conversations");
        auto created = store().create_conversation(c.title);
        if (!c.ok) {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error(), c.expected);
            EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversations"), before);
            continue;
        }
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(created->title, c.expected);
        EXPECT_EQ(created->status, "open");
        EXPECT_TRUE(created->conversation_id.starts_with("ruvek.conversation."));
        EXPECT_FALSE(created->last_message_at);
        EXPECT_FALSE(created->last_message_preview);
        EXPECT_EQ(text("SELECT title FROM ruvek_conversations WHERE conversation_id = '" + created->conversation_id +
                       "'"),
                  "[sealed]");
    }
    const auto listed = store().conversations();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 3u);
}

TEST_F(RuvekConversationsTest, MessagesTakeOrdersAndTheSummaryFollowsTheLastOne) {
    const auto conversation = store().create_conversation(std::nullopt).value();
    const std::string id = conversation.conversation_id;
    const auto empty = json::Value::object();
    auto first = store().insert_message(id, std::nullopt, std::nullopt, "user", "hello", "submitted", empty);
    ASSERT_TRUE(first) << first.error();
    const std::string exact = repeat("ж", 240);
    auto second = store().insert_message(id, std::nullopt, std::nullopt, "assistant", exact, "completed", empty);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(text("SELECT group_concat(provider_order) FROM ruvek_messages WHERE conversation_id = '" + id + "'"),
              "10,20");
    // Nothing sensitive in a plain column.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE content != '' OR metadata_json != '{}'"), 0);

    auto summary = store().conversation_summary(id);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->last_message_preview, exact);
    EXPECT_EQ(summary->last_message_at, second->created_at);

    const std::string longer = repeat("ж", 241);
    ASSERT_TRUE(store().insert_message(id, std::nullopt, std::nullopt, "user", longer, "submitted", empty));
    // The order decides which message is last, not the time.
    ASSERT_TRUE(db().exec("UPDATE ruvek_messages SET created_at = '1999-01-01T00:00:00.000Z'"
                          " WHERE provider_order = 30"));
    summary = store().conversation_summary(id);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->last_message_preview, repeat("ж", 237) + "...");
    EXPECT_EQ(summary->last_message_at, "1999-01-01T00:00:00.000Z");

    const auto listed = store().messages(id);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ(listed->at(0).content, "hello");
    EXPECT_EQ(listed->at(2).content, longer);

    auto missing = store().conversation_summary("ruvek.conversation.none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Unable to load Ruvek conversation: ")) << missing.error();
}

TEST_F(RuvekConversationsTest, AppendedMessagesAreCheckedInOrderAndRefusalsWriteNothing) {
    const std::string id = store().create_conversation(std::nullopt).value().conversation_id;
    // An assistant message asking for two tools, one already answered.
    ASSERT_TRUE(store().insert_message(
        id, std::nullopt, std::nullopt, "assistant", "", "completed",
        j(R"({"providerToolCalls":[{"id":"call-1","name":"fs.read","arguments":{}},)"
          R"({"id":"call-2","name":"fs.list","arguments":{"dir":"/"}}]})")));
    ASSERT_TRUE(store().insert_message(id, std::nullopt, std::nullopt, "tool", "{}", "completed",
                                       j(R"({"providerToolCallId":"call-1","toolCallId":"x"})")));
    struct Case {
        const char* name;
        std::string role;
        std::string content;
        std::string status;
        json::Value metadata;
        std::string error;
    };
    const std::string too_long = repeat("a", 100001);
    const Case cases[] = {
        {"role before status", "robot", "hi", "done", json::Value::object(), "Ruvek message role is invalid"},
        {"status", "user", "hi", "done", json::Value::object(), "Ruvek message status is invalid"},
        {"length before tool id", "tool", too_long, "completed", json::Value::object(),
         "Ruvek message exceeds 100000 characters"},
        {"tool-call linkage not a list", "assistant", "x", "completed", j(R"({"providerToolCalls":{}})"),
         std::string(PROVIDER_TOOL_CALLS_INVALID)},
        {"tool-call ids repeat", "assistant", "x", "completed",
         j(R"({"providerToolCalls":[{"id":"a","name":"n","arguments":{}},{"id":"a","name":"n","arguments":{}}]})"),
         std::string(PROVIDER_TOOL_CALL_IDS_INVALID)},
        {"user without content", "user", " \n\t", "submitted", json::Value::object(), "Ruvek message is required"},
        {"assistant without content or calls", "assistant", "", "completed", json::Value::object(),
         "Ruvek message is required"},
        {"user with tool calls", "user", "hi", "submitted",
         j(R"({"providerToolCalls":[{"id":"c","name":"n","arguments":{}}]})"),
         "Only assistant messages may persist provider tool calls"},
        {"tool without call id", "tool", "{}", "completed", json::Value::object(),
         "Tool messages require a providerToolCallId"},
        {"tool call id of another type hides the second key", "tool", "{}", "completed",
         j(R"({"providerToolCallId":7,"providerCallId":"call-2"})"), "Tool messages require a providerToolCallId"},
        {"blank tool call id", "tool", "{}", "completed", j(R"({"providerToolCallId":"  "})"),
         "Tool messages require a providerToolCallId"},
        {"orphan result", "tool", "{}", "completed", j(R"({"providerToolCallId":"call-9"})"),
         "Ruvek refused an orphan or duplicate provider tool result"},
        {"duplicate result", "tool", "{}", "completed", j(R"({"providerToolCallId":"call-1"})"),
         "Ruvek refused an orphan or duplicate provider tool result"},
    };
    const std::string before = footprint();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inserted = store().insert_message(id, std::nullopt, std::nullopt, c.role, c.content, c.status, c.metadata);
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error(), c.error);
        EXPECT_EQ(footprint(), before);
    }
    // The open call is answered under the second key, trimmed.
    auto answered = store().insert_message(id, std::nullopt, std::nullopt, "tool", "{}", "completed",
                                           j(R"({"providerCallId":" call-2 "})"));
    ASSERT_TRUE(answered) << answered.error();
    auto again = store().insert_message(id, std::nullopt, std::nullopt, "tool", "{}", "completed",
                                        j(R"({"providerToolCallId":"call-2"})"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Ruvek refused an orphan or duplicate provider tool result");
    // A foreign key to a missing conversation is the database's refusal.
    auto orphan = store().insert_message("ruvek.conversation.none", std::nullopt, std::nullopt, "user", "hi",
                                         "submitted", json::Value::object());
    ASSERT_FALSE(orphan);
    EXPECT_TRUE(orphan.error().starts_with("Unable to store Ruvek message: ")) << orphan.error();
}

TEST_F(RuvekConversationsTest, ARequestIdNamesOneMessageOfTheAccount) {
    const std::string id = store().create_conversation(std::nullopt).value().conversation_id;
    const auto first = store().insert_message(id, std::nullopt, std::string("req-7"), "user", "first", "submitted",
                                              json::Value::object());
    ASSERT_TRUE(first) << first.error();
    auto second = store().insert_message(id, std::nullopt, std::string("req-7"), "user", "second", "submitted",
                                         json::Value::object());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("Unable to store Ruvek message: UNIQUE constraint failed"))
        << second.error();
    const auto found = store().message_by_request("req-7");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->message_id, first->message_id);
    EXPECT_FALSE(store().message_by_request("req-8").value());
    auto missing = store().message("ruvek.message.none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Unable to load Ruvek message: ")) << missing.error();
}

TEST_F(RuvekConversationsTest, AnApprovedToolResultIsRewrittenWithExactlyItsThreeKeys) {
    const std::string id = store().create_conversation(std::nullopt).value().conversation_id;
    ASSERT_TRUE(store().insert_message(id, std::nullopt, std::nullopt, "assistant", "", "completed",
                                       j(R"({"providerToolCalls":[{"id":"call-1","name":"n","arguments":{}},)"
                                         R"({"id":"call-2","name":"n","arguments":{}}]})")));
    const auto result = store().insert_message(
        id, std::nullopt, std::nullopt, "tool", "pending", "completed",
        j(R"({"providerCallId":"call-1","toolCallId":"ruvek.tool-call.1","resultStatus":"blocked","extra":1})"));
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(store().replace_tool_result_message(*result, R"({"ok":true})"));
    const auto reread = store().message(result->message_id).value();
    EXPECT_EQ(reread.content, R"({"ok":true})");
    EXPECT_EQ(reread.metadata,
              j(R"({"providerToolCallId":"call-1","resultStatus":"completed","toolCallId":"ruvek.tool-call.1"})"));
    EXPECT_EQ(text("SELECT provider_order || content || metadata_json FROM ruvek_messages WHERE message_id = '" +
                   result->message_id + "'"),
              "20{}");

    const auto unlinked = store().insert_message(id, std::nullopt, std::nullopt, "tool", "x", "completed",
                                                 j(R"({"providerToolCallId":"call-2","toolCallId":5})"));
    ASSERT_TRUE(unlinked) << unlinked.error();
    auto refused = store().replace_tool_result_message(*unlinked, "y");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ruvek provider tool result has no local tool call id");
}

}  // namespace conversations_test
}  // namespace talix::ruvek::store
