// The messages commands end to end with an independent phone
// (tests/support/continuity_phone.py) over HTTP on loopback: it pairs,
// pushes a conversation with its participants, a message, a tool card and
// its receipt, which the desktop's reads show;
// the desktop's replies, sent through the real dispatcher, are pulled back
// by the phone, whose own checks of the hash chain and the Ed25519
// signatures hold; its acknowledgement of the exact page turns the items and
// their messages "delivered", and acknowledging again marks nothing.
#include <gtest/gtest.h>

#include "ondova/commands/command_table.h"
#include "ondova/listener/phone_routes_fixture.h"

namespace talix::ondova::messages {
namespace phone_sync_test {

struct Answer {
    bool ok = false;
    json::Value value;
};

class PhoneSyncTest : public listener::testing::PhoneCommandsTest {
protected:
    void SetUp() override { set_up_with(commands::command_table()); }

    Answer call(const std::string& command, const json::Value& args = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, args, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        return {answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value};
    }
};

TEST_F(PhoneSyncTest, PhoneConversationReadsBackAndRepliesAreDeliveredOnTheExactAcknowledgement) {
    ASSERT_EQ(phone({"pair", create_code(), "account.42", "one"})["status"], 200);
    const auto pushed = phone({"conversation", "request.push.conversation", "push-conversation"});
    ASSERT_EQ(pushed["status"], 202) << pushed.dump();

    const auto snapshot = call("read_ondova_messages_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
    ASSERT_EQ(snapshot.value["conversations"].size(), 1u) << snapshot.value.dump();
    const auto& summary = snapshot.value["conversations"][0];
    EXPECT_EQ(summary["conversationId"], "conversation.phone.one");
    EXPECT_EQ(summary["streamId"], "stream.phone.one");
    EXPECT_EQ(summary["lastMessageText"], "Hello from the phone");
    EXPECT_EQ(summary["unreadCount"], 2);
    EXPECT_EQ(summary["metadata"]["agentId"], "agent.phone");
    EXPECT_TRUE(snapshot.value["warning"].is_null());

    const auto view = call("read_ondova_messages_conversation", {{"conversationId", "conversation.phone.one"}});
    ASSERT_TRUE(view.ok) << view.value.dump();
    ASSERT_EQ(view.value["messages"].size(), 1u);
    EXPECT_EQ(view.value["messages"][0]["provenance"]["product"], "ondova");
    ASSERT_EQ(view.value["toolCards"].size(), 1u);
    ASSERT_EQ(view.value["receipts"].size(), 1u);
    EXPECT_EQ(view.value["receipts"][0]["summary"], "Searched once");

    std::vector<std::string> events;
    for (const char* key : {"1b8e3c1e-6a3f-4a57-9d0b-5e8f8f0c1a01", "1b8e3c1e-6a3f-4a57-9d0b-5e8f8f0c1a02"}) {
        const json::Value input = {{"conversationId", "conversation.phone.one"},
                                   {"streamId", "stream.phone.one"},
                                   {"text", std::string("Reply ") + key},
                                   {"idempotencyKey", key}};
        const auto queued = call("queue_ondova_messages_outbound", {{"input", input}});
        ASSERT_TRUE(queued.ok) << queued.value.dump();
        EXPECT_EQ(queued.value["status"], "queued");
        EXPECT_TRUE(queued.value["executionState"].is_null());  // as written; the list joins the dispatch
        events.push_back(queued.value["event"]["eventId"].get<std::string>());
    }

    const auto pulled = phone({"pull-replies", "3", m_identity.public_key.value});
    ASSERT_EQ(pulled["status"], 200) << pulled.dump();
    EXPECT_EQ(pulled["chainValid"], true);
    EXPECT_EQ(pulled["signaturesValid"], true);
    ASSERT_EQ(pulled["events"].size(), 2u) << pulled.dump();
    for (const auto& status : pulled["acks"]) EXPECT_EQ(status, 200) << pulled.dump();

    const auto after = call("read_ondova_messages_conversation", {{"conversationId", "conversation.phone.one"}});
    ASSERT_TRUE(after.ok) << after.value.dump();
    ASSERT_EQ(after.value["outbox"].size(), 2u);
    for (const auto& item : after.value["outbox"]) {
        EXPECT_EQ(item["status"], "delivered");
        EXPECT_TRUE(item["syncReceiptId"].is_string());
        EXPECT_EQ(item["executionState"], "pending");
    }
    ASSERT_EQ(after.value["messages"].size(), 3u);
    for (const auto& message : after.value["messages"]) {
        if (message["provenance"]["product"] == "talix") {
            EXPECT_EQ(message["status"], "delivered");
        }
    }
    const std::string receipts_before = text("SELECT group_concat(receipt_json) FROM ondova_continuity_receipts "
                                             "WHERE kind = 'desktop-outbox'");
    const auto again = phone({"repeat-ack"});
    EXPECT_EQ(text("SELECT group_concat(receipt_json) FROM ondova_continuity_receipts WHERE kind = 'desktop-outbox'"),
              receipts_before)
        << again.dump();

    // A re-queue of a delivered item is refused; an unknown one too.
    for (const auto& [event, sentence] : std::vector<std::pair<std::string, std::string>>{
             {events[0], "Delivered desktop outbox events cannot be requeued."},
             {"event.unknown", "The requested desktop outbox event was not found."}}) {
        SCOPED_TRACE(event);
        const auto refused = call("retry_ondova_messages_outbox", {{"eventId", event}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, sentence);
    }
}

TEST_F(PhoneSyncTest, CommandArgumentsAndRefusalsAsTheInterfaceSeesThem) {
    struct Case {
        const char* command;
        json::Value args;
        std::string sentence;
    };
    const std::string too_long(131073, 'x');
    for (const Case& c : std::vector<Case>{
             {"create_ondova_messages_conversation",
              {{"agentId", "velmarr"}, {"idempotencyKey", "key.a"}, {"expectedAccountRef", "account.43"}},
              "The active account changed. Start the conversation again."},
             {"create_ondova_messages_conversation",
              {{"agentId", "someone"}, {"title", nullptr}, {"idempotencyKey", "key.a"}, {"expectedAccountRef", "account.42"}},
              "Choose an agent available in this account."},
             {"queue_ondova_messages_outbound",
              {{"input", {{"conversationId", "c.none"}, {"streamId", "s.none"}, {"text", too_long},
                          {"idempotencyKey", "key.long"}}}},
              "Outbound message text must contain between 1 and 131072 bytes."},
             {"retry_ondova_message_execution", {{"eventId", "event.unknown"}},
              "Only blocked, unexecuted messages can retry execution."},
             {"read_ondova_messages_conversation", {{"conversationId", "c/one"}},
              "conversationId is not a continuity contract identifier"},
         }) {
        SCOPED_TRACE(c.command);
        const auto refused = call(c.command, c.args);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, c.sentence);
    }
    // A request the reader refuses is the bridge's invalid-args refusal.
    const auto array_of_three = call("queue_ondova_messages_outbound", {{"input", {"c", "s", "t"}}});
    EXPECT_FALSE(array_of_three.ok);
    EXPECT_TRUE(array_of_three.value.get<std::string>().starts_with("invalid args")) << array_of_three.value;
    const auto missing = call("read_ondova_messages_conversation");
    EXPECT_FALSE(missing.ok);

    // A new conversation on the built-in persona, read back whole.
    const auto created = call("create_ondova_messages_conversation",
                              {{"agentId", "velmarr"}, {"idempotencyKey", "key.new"}, {"expectedAccountRef", "account.42"}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    EXPECT_EQ(created.value["summary"]["metadata"]["title"], "Velmarr");
    // A blocked dispatch retried through the command.
    const std::string conversation = created.value["summary"]["conversationId"];
    const json::Value input = {{"conversationId", conversation},
                               {"streamId", created.value["summary"]["streamId"]},
                               {"text", "Run this"},
                               {"idempotencyKey", "key.run"}};
    const auto queued = call("queue_ondova_messages_outbound", {{"input", input}});
    ASSERT_TRUE(queued.ok) << queued.value.dump();
    ASSERT_TRUE(db().exec("UPDATE ondova_message_dispatch SET state = 'blocked'"));
    const auto retried = call("retry_ondova_message_execution", {{"eventId", queued.value["event"]["eventId"]}});
    EXPECT_TRUE(retried.ok) << retried.value.dump();
    EXPECT_TRUE(retried.value.is_null());
    EXPECT_EQ(text("SELECT state || '|' || detail FROM ondova_message_dispatch"),
              "pending|Retrying with the same execution owner.");
    const auto requeued = call("retry_ondova_messages_outbox", {{"eventId", queued.value["event"]["eventId"]}});
    ASSERT_TRUE(requeued.ok) << requeued.value.dump();
    EXPECT_EQ(requeued.value["status"], "queued");
    EXPECT_EQ(requeued.value["executionState"], "pending");
}

}  // namespace phone_sync_test
}  // namespace talix::ondova::messages
