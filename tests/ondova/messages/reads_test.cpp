// The Messages view's reads over rows the real projection sealed: the
// snapshot's summaries, contacts and degraded count, and one conversation
// read whole with provenance, cards, receipts and attachments.
#include <gtest/gtest.h>

#include "messages_fixture.h"
#include "ondova/messages/conversation.h"
#include "ondova/messages/outbox.h"

namespace talix::ondova::messages::testing {
namespace reads_test {

class ReadsTest : public MessagesTest {
protected:
    void push(std::string type, std::string entity, json::Value data) {
        auto pushed = push_phone(std::move(type), std::move(entity), std::move(data));
        ASSERT_TRUE(pushed) << pushed.error();
    }
    Result<OndovaMessageConversation> read(std::string_view id) {
        return read_ondova_messages_conversation_under_authority(db(), *m_keys, authority(), id);
    }
    Result<OndovaMessagesSnapshot> snapshot() {
        return read_ondova_messages_snapshot_under_authority(db(), *m_keys, authority());
    }
};

TEST_F(ReadsTest, EmptyAccountSnapshotHasThreeEmptyListsAndNoWarning) {
    auto read = snapshot();
    ASSERT_TRUE(read) << read.error();
    const auto written = snapshot_json(*read);
    EXPECT_EQ(written["contactsAgents"], json::Ordered::array());
    EXPECT_EQ(written["conversations"], json::Ordered::array());
    EXPECT_EQ(written["outbox"], json::Ordered::array());
    EXPECT_TRUE(written["warning"].is_null());
    EXPECT_EQ(written["updatedAt"].get<std::string>().size(), 20u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"contactsAgents", "conversations", "outbox", "warning", "updatedAt"}));
}

TEST_F(ReadsTest, PhoneConversationReadsWholeWithItsCardsReceiptsAndAttachments) {
    seed_conversation("agent.phone");
    push("message.created", "message.phone.1",
         {{"messageId", "message.phone.1"}, {"conversationId", "conversation.phone"}, {"role", "user"},
          {"text", "Hi desktop"}, {"attachmentIds", {"attachment.one", 3}}});
    push("card.upserted", "card.tool",
         {{"cardId", "card.tool"}, {"cardKind", "tool"}, {"conversationId", "conversation.phone"},
          {"messageId", "message.phone.1"}, {"receiptId", "receipt.tool"}, {"toolName", "search"}});
    push("card.upserted", "card.tool.two",
         {{"cardId", "card.tool.two"}, {"cardKind", "tool"}, {"conversationId", "conversation.phone"},
          {"receiptId", "receipt.tool"}});
    push("card.upserted", "card.rich",
         {{"cardId", "card.rich"}, {"cardKind", "rich"}, {"conversationId", "conversation.phone"}, {"body", "B"}});
    push("card.upserted", "card.thinking",
         {{"cardId", "card.thinking"}, {"cardKind", "activeThinking"}, {"conversationId", "conversation.phone"},
          {"progress", 42}});
    push("receipt.upserted", "receipt.tool",
         {{"receiptId", "receipt.tool"}, {"status", "done"}, {"summary", {{"lines", 2}}}});
    push("attachment.upserted", "attachment.one",
         {{"attachmentId", "attachment.one"}, {"parentId", "message.phone.1"}, {"fileName", "a.txt"}});
    push("attachment.upserted", "attachment.elsewhere",
         {{"attachmentId", "attachment.elsewhere"}, {"parentId", "message.other"}});
    push("agent.upserted", "agent.phone", {{"agentId", "agent.phone"}, {"displayName", "Pilot"}});

    auto view = read("conversation.phone");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->summary.metadata["agentId"], "agent.phone");
    EXPECT_EQ(view->summary.stream_id, "stream.phone");
    EXPECT_EQ(view->summary.last_message_text, "Hi desktop");
    EXPECT_EQ(view->summary.participant_ids,
              (std::vector<std::string>{"account.42", "participant.agent.phone", "agent.phone"}));
    ASSERT_EQ(view->messages.size(), 1u);
    const auto& message = view->messages[0];
    EXPECT_EQ(message.text, "Hi desktop");
    EXPECT_EQ(message.attachment_ids, std::vector<std::string>{"attachment.one"});
    EXPECT_EQ(message.provenance["eventId"], "event.phone.stream.phone.2");
    EXPECT_EQ(message.provenance["product"], "ondova");
    const auto written = message_json(message);
    EXPECT_TRUE(written["requestId"].is_null());
    ASSERT_EQ(view->tool_cards.size(), 2u);
    EXPECT_EQ(view->tool_cards[0]["toolName"], "search");
    EXPECT_EQ(view->tool_cards[0]["card"]["cardKind"], "tool");  // the opened payload, not "{}"
    ASSERT_EQ(view->rich_blocks.size(), 1u);
    EXPECT_TRUE(view->rich_blocks[0]["title"].is_null());
    EXPECT_EQ(view->rich_blocks[0]["body"], "B");
    ASSERT_EQ(view->active_thinking_cards.size(), 1u);
    EXPECT_EQ(view->active_thinking_cards[0]["progress"], 42);
    ASSERT_EQ(view->receipts.size(), 1u);  // named by two cards, listed once
    EXPECT_EQ(view->receipts[0]["summary"]["lines"], 2);
    ASSERT_EQ(view->attachments.size(), 1u);
    EXPECT_EQ(view->attachments[0]["fileName"], "a.txt");

    std::vector<std::string> keys;
    const json::Ordered written_view = conversation_json(*view);
    for (const auto& [key, value] : written_view.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"summary", "messages", "richBlocks", "toolCards", "activeThinkingCards",
                                              "receipts", "attachments", "outbox"}));

    // The snapshot lists it with its contact entry.
    auto listed = snapshot();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->conversations.size(), 1u);
    ASSERT_EQ(listed->contacts_agents.size(), 1u);
    EXPECT_EQ(listed->contacts_agents[0]["displayName"], "Pilot");
    EXPECT_FALSE(listed->warning);
}

// Regression: messages of one instant (quick replies share a whole second,
// two phone messages a millisecond) were ordered by their random ids.
TEST_F(ReadsTest, MessagesOfOneInstantKeepTheOrderTheyWereSentIn) {
    seed_conversation();
    m_phone_stamp = "2026-03-01T09:15:07.123Z";
    for (const char* id : {"message.phone.z", "message.phone.a"}) {
        push("message.created", id,
             {{"messageId", id}, {"conversationId", "conversation.phone"}, {"role", "user"}, {"text", id}});
    }
    m_phone_stamp.reset();
    std::vector<std::string> expected = {"message.phone.z", "message.phone.a"};
    for (int i = 1; i <= 5; ++i) {
        const std::string text = "Reply " + std::to_string(i);
        ASSERT_TRUE(queue(reply("key.quick." + std::to_string(i), text)));
        expected.push_back(text);
    }
    for (const char* pass : {"read", "read again", "after a restart"}) {
        SCOPED_TRACE(pass);
        if (std::string_view(pass) == "after a restart") reopen();
        auto view = read("conversation.phone");
        ASSERT_TRUE(view) << view.error();
        std::vector<std::string> shown;
        for (const auto& message : view->messages) shown.push_back(message.text.value_or(""));
        EXPECT_EQ(shown, expected);
    }
}

TEST_F(ReadsTest, AnUnreadableAttachmentOfAnotherConversationLeavesThisOneReadable) {
    // Regression: every live attachment of the account used to be opened
    // before the parent filter, so one bad row anywhere failed every read.
    seed_conversation();
    push("message.created", "message.phone.1",
         {{"messageId", "message.phone.1"}, {"conversationId", "conversation.phone"}, {"text", "x"}});
    push("attachment.upserted", "attachment.elsewhere",
         {{"attachmentId", "attachment.elsewhere"}, {"parentId", "message.other"}});
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_attachments SET revision = 9"));  // no longer opens
    auto view = read("conversation.phone");
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(view->attachments.empty());
    // Its own unreadable attachment still fails the read.
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_attachments SET parent_id = 'message.phone.1'"));
    EXPECT_FALSE(read("conversation.phone"));
}

TEST_F(ReadsTest, DegradedRowsAreCountedAndUnreadableConversationsLeftOut) {
    seed_conversation();
    push("message.created", "message.phone.1",
         {{"messageId", "message.phone.1"}, {"conversationId", "conversation.phone"}, {"text", "x"}});
    auto other = push_phone("conversation.upserted", "conversation.broken", {{"conversationId", "conversation.broken"}},
                            "stream.broken");
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_conversations SET revision = 7 WHERE conversation_id = "
                          "'conversation.broken'"));
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_conversation_participants SET revision = 7"));
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_messages SET protected_json = NULL"));
    auto listed = snapshot();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->conversations.size(), 1u);
    const auto& summary = listed->conversations[0];
    EXPECT_EQ(summary.participant_ids, (std::vector<std::string>{"account.42", "participant.agent.phone"}));
    EXPECT_EQ(summary.last_message_id, "message.phone.1");
    EXPECT_FALSE(summary.last_message_text);
    ASSERT_TRUE(listed->warning);
    EXPECT_EQ(listed->warning->degraded_row_count, 4u);  // a conversation, two participants, a message
    EXPECT_EQ(snapshot_json(*listed)["warning"]["message"],
              "4 protected continuity row(s) could not be revealed and were omitted or shown with limited identity.");
    // The conversation view refuses the unreadable one.
    auto broken = read("conversation.broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), CONVERSATION_NOT_FOUND);
}

TEST_F(ReadsTest, ConversationIdsAreCheckedBeforeAnyRead) {
    const std::string id256 = "c" + std::string(255, 'a');
    for (const std::string& id : {std::string("conversation phone"), std::string("conversation/phone"),
                                  std::string("conversati\xc3\xb6n"), std::string(""), std::string("   "),
                                  id256 + "a"}) {
        SCOPED_TRACE(id);
        auto refused = read(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "conversationId is not a continuity contract identifier");
    }
    auto missing = read(id256);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CONVERSATION_NOT_FOUND);
}

TEST_F(ReadsTest, UnsealedRowsReadPlainOnlyBeforeTheAtRestMigration) {
    seed_conversation();
    push("message.created", "message.phone.1",
         {{"messageId", "message.phone.1"}, {"conversationId", "conversation.phone"}, {"text", "sealed"}});
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_messages SET protected_json = NULL, text = 'plain', "
                          "attachment_ids_json = '[\"a\", 1, null, \"b\"]', metadata_json = 'not json'"));
    ASSERT_TRUE(db().exec("DROP TABLE IF EXISTS ondova_continuity_crypto_migration_state"));
    auto plain = read("conversation.phone");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->messages[0].text, "plain");
    EXPECT_EQ(plain->messages[0].attachment_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(plain->messages[0].metadata, json::Value({{"decodeError", "continuity projection JSON was invalid"}}));
    ASSERT_TRUE(db().exec("CREATE TABLE ondova_continuity_crypto_migration_state (id TEXT)"));
    auto locked = read("conversation.phone");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "continuity_crypto.verification_failed: protected storage verification failed; "
                              "protected data remains locked and no secret values are included");
}

TEST(ContactOrder, DisplayNameFoldedThenEntityIdStable) {
    const auto entry = [](json::Value name, std::string entity) {
        return json::Value{{"displayName", std::move(name)}, {"entityId", std::move(entity)}};
    };
    std::vector<json::Value> entries = {entry("beta", "contact.b"), entry(nullptr, "contact.c"),
                                        entry("Alpha", "contact.z"), entry("alpha", "contact.a"),
                                        entry(7, "Contact.D")};
    sort_contacts_agents(entries);
    std::vector<std::string> order;
    for (const auto& e : entries) order.push_back(e["entityId"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"contact.a", "contact.z", "contact.b", "contact.c", "Contact.D"}));
}

TEST(StoredJsonReaders, AreTolerant) {
    EXPECT_EQ(parse_string_array("[\"a\", 2, null, \"b\"]"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(parse_string_array("{\"a\": 1}").empty());
    EXPECT_TRUE(parse_string_array("").empty());
    EXPECT_EQ(parse_json("{"), json::Value({{"decodeError", "continuity projection JSON was invalid"}}));
    EXPECT_EQ(parse_json("[1]"), json::Value::array({1}));
}

}  // namespace reads_test
}  // namespace talix::ondova::messages::testing
