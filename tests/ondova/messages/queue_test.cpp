// The outbound queue and new conversations on the real ledger, projection
// and keyring: a reply becomes one signed, hash-chained ledger event, its
// projected message, its sealed outbox item and (for a user's message to an
// agent) its pending dispatch row, idempotently per key; every refusal
// writes nothing and says exactly why.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/canonical_json.h"
#include "messages_fixture.h"
#include "ondova/identity/signature.h"
#include "ondova/ledger/hashing.h"
#include "ondova/message_dispatch/dispatch.h"
#include "ondova/messages/outbox.h"
#include "support/file_text.h"

namespace talix::ondova::messages::testing {
namespace queue_test {

class QueueTest : public MessagesTest {
protected:
    void SetUp() override {
        MessagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        seed_conversation();
    }

    // Rows that any write of the queue leaves behind.
    std::int64_t written() {
        return count("SELECT (SELECT COUNT(*) FROM ondova_continuity_ledger) + "
                     "(SELECT COUNT(*) FROM ondova_continuity_messages) + "
                     "(SELECT COUNT(*) FROM ondova_continuity_receipts) + "
                     "(SELECT COUNT(*) FROM ondova_message_dispatch)");
    }
};

TEST_F(QueueTest, ReplyIsSignedChainedProjectedAndQueuedWithItsDispatch) {
    const std::string phone_hash = *text("SELECT content_hash FROM ondova_continuity_ledger WHERE stream_sequence = 1");
    auto first = queue(reply("key.one", "  Hello, phone  "));
    ASSERT_TRUE(first) << first.error();
    const auto& event = first->event;
    EXPECT_EQ(event.stream_id, "stream.phone");
    EXPECT_EQ(event.stream_sequence, 2);
    EXPECT_EQ(event.integrity.previous_event_hash, phone_hash);
    EXPECT_EQ(event.origin.product, "talix");
    EXPECT_EQ(event.origin.device_id, m_signing->identity.device_id);
    EXPECT_EQ(event.hlc.counter, 0);
    EXPECT_EQ(event.hlc.wall_time, event.occurred_at);
    EXPECT_TRUE(event.event_id.starts_with("event.talix.message."));
    EXPECT_EQ(event.payload.data["text"], "  Hello, phone  ");  // stored unchanged
    EXPECT_EQ(event.payload.data["role"], "user");
    EXPECT_EQ(event.payload.data["format"], "markdown");
    EXPECT_EQ(event.payload.data["status"], "queued");
    EXPECT_EQ(event.correlation_id, event.payload.data["requestId"]);
    EXPECT_EQ(event.causation_id, event.payload.data["requestId"]);
    EXPECT_EQ(first->receipt_id, "receipt.outbox." + ledger::continuity_hash(event.event_id).substr(0, 24));
    EXPECT_EQ(first->status, "queued");
    EXPECT_EQ(first->dispatch_dependency, OUTBOX_DISPATCH_DEPENDENCY);
    EXPECT_EQ(first->created_at, first->updated_at);

    // The signature holds over the canonical envelope without it.
    auto unsigned_text = ledger::canonical_signed_envelope(event);
    ASSERT_TRUE(unsigned_text);
    auto unsigned_value = json::parse_strict(*unsigned_text);
    ASSERT_TRUE(unsigned_value);
    auto verified = identity::verify_ondova_signature(m_signing->identity.public_key, *unsigned_value,
                                                      event.signature.value);
    EXPECT_TRUE(verified) << verified.error();
    EXPECT_EQ(*ledger::continuity_content_hash(event), event.integrity.content_hash);

    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages WHERE message_id = '" + event.entity_id +
                    "' AND conversation_id = 'conversation.phone'"),
              1);
    EXPECT_EQ(text("SELECT state || '|' || target_agent_id || '|' || detail || '|' || created_at FROM "
                   "ondova_message_dispatch WHERE message_event_id = '" + event.event_id + "'"),
              "pending|agent.phone||" + first->created_at);

    auto second = queue(reply("key.two", "Second"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->event.stream_sequence, 3);
    EXPECT_EQ(second->event.integrity.previous_event_hash, event.integrity.content_hash);

    auto listed = load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].event, second->event);
    EXPECT_EQ((*listed)[1].event, event);
    EXPECT_EQ((*listed)[1].execution_state, "pending");
    EXPECT_EQ((*listed)[1].execution_detail, "");
}

TEST_F(QueueTest, SameKeyReturnsTheFirstItemAndOtherContentIsRefused) {
    auto first = queue(reply("key.same"));
    ASSERT_TRUE(first) << first.error();
    const std::int64_t rows = written();
    auto again = queue(reply("key.same"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->receipt_id, first->receipt_id);
    EXPECT_EQ(again->event, first->event);
    EXPECT_EQ(written(), rows);

    struct Case {
        const char* name;
        std::function<void(OndovaOutboundMessageInput&)> change;
    };
    const std::vector<Case> cases = {
        {"conversationId", [](auto& i) { i.conversation_id = "conversation.other"; }},
        {"streamId", [](auto& i) { i.stream_id = "stream.other"; }},
        {"text", [](auto& i) { i.text = "Other text"; }},
        {"format", [](auto& i) { i.format = "plain"; }},
        {"messageId", [](auto& i) { i.message_id = "message.given"; }},
        {"requestId", [](auto& i) { i.request_id = "request.given"; }},
        {"replyToMessageId", [](auto& i) { i.reply_to_message_id = "message.phone.1"; }},
        {"senderAgentId", [](auto& i) { i.sender_agent_id = "agent.phone"; }},
        {"correlationId", [](auto& i) { i.correlation_id = "correlation.x"; }},
        {"causationId", [](auto& i) { i.causation_id = "causation.x"; }},
        {"attachmentIds", [](auto& i) { i.attachment_ids = {"attachment.one"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = reply("key.same");
        c.change(input);
        auto refused = queue(input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), KEY_REUSED);
    }
    {
        SCOPED_TRACE("status");
        auto refused = queue(reply("key.same"), "complete");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), KEY_REUSED);
    }
    EXPECT_EQ(written(), rows);
}

TEST_F(QueueTest, BadRequestsAreRefusedWithTheirSentenceAndWriteNothing) {
    // A transfer conversation of the account, so its bounds are reached.
    auto transfer = push_phone("conversation.upserted", "transfer.self",
                               {{"conversationId", "transfer.self"}, {"title", "Self"}}, "stream.self");
    ASSERT_TRUE(transfer) << transfer.error();
    const std::int64_t rows = written();
    const std::string id256(256, 'a');
    const std::string id257(257, 'a');
    struct Case {
        const char* name;
        std::function<void(OndovaOutboundMessageInput&)> change;
        std::string status = "queued";
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"status other", [](auto&) {}, "sent", std::string(STATUS_INVALID)},
        {"conversation 257 bytes", [&](auto& i) { i.conversation_id = id257; }, "queued",
         "conversationId is not a continuity contract identifier"},
        {"conversation blank", [](auto& i) { i.conversation_id = "   "; }, "queued",
         "conversationId is not a continuity contract identifier"},
        {"conversation empty", [](auto& i) { i.conversation_id = ""; }, "queued",
         "conversationId is not a continuity contract identifier"},
        {"stream with space", [](auto& i) { i.stream_id = "stream phone"; }, "queued",
         "streamId is not a continuity contract identifier"},
        {"stream with slash", [](auto& i) { i.stream_id = "stream/phone"; }, "queued",
         "streamId is not a continuity contract identifier"},
        {"key non-ASCII", [](auto& i) { i.idempotency_key = "key.f\xc3\xbc"; }, "queued",
         "idempotencyKey is not a continuity contract identifier"},
        {"message id with hash", [](auto& i) { i.message_id = "message#1"; }, "queued",
         "outbound identifier is not a continuity contract identifier"},
        {"causation 257 bytes", [&](auto& i) { i.causation_id = id257; }, "queued",
         "outbound identifier is not a continuity contract identifier"},
        {"text 131073 bytes", [](auto& i) { i.text = std::string(131073, 'x'); }, "queued",
         "Outbound message text must contain between 1 and 131072 bytes."},
        {"text blank", [](auto& i) { i.text = " \t\n "; }, "queued",
         "Outbound message text must contain between 1 and 131072 bytes."},
        {"transfer text 20001 bytes",
         [](auto& i) {
             i.conversation_id = "transfer.self";
             i.stream_id = "stream.self";
             i.text = std::string(20001, 'x');
         },
         "queued", "Outbound message text must contain between 1 and 20000 bytes."},
        {"transfer as agent",
         [](auto& i) {
             i.conversation_id = "transfer.self";
             i.stream_id = "stream.self";
             i.sender_agent_id = "agent.phone";
         },
         "queued", std::string(TRANSFER_AS_AGENT)},
        // A text at the limit still makes a payload over the gate's bound.
        {"text 131072 bytes", [](auto& i) { i.text = std::string(131072, 'x'); }, "queued",
         "Continuity payload exceeds the bounded payload size"},
        {"unknown conversation", [](auto& i) { i.conversation_id = "conversation.none"; }, "queued",
         std::string(NOT_A_CONVERSATION)},
        {"foreign stream", [](auto& i) { i.stream_id = "stream.self"; }, "queued", std::string(STREAM_NOT_MEMBER)},
        {"reply elsewhere", [](auto& i) { i.reply_to_message_id = "message.none"; }, "queued",
         std::string(REPLY_NOT_MEMBER)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = reply("key.bad");
        c.change(input);
        auto refused = queue(input, c.status);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_EQ(written(), rows);
    }
    // The accepted side of each bound.
    for (const auto& [name, change] : std::vector<std::pair<std::string, std::function<void(OndovaOutboundMessageInput&)>>>{
             {"identifier 256 bytes", [&](auto& i) { i.message_id = id256; }},
             {"transfer text 20000 bytes",
              [](auto& i) {
                  i.conversation_id = "transfer.self";
                  i.stream_id = "stream.self";
                  i.text = std::string(20000, 'x');
              }}}) {
        SCOPED_TRACE(name);
        auto input = reply("key." + std::to_string(name.size()));
        change(input);
        auto accepted = queue(input);
        EXPECT_TRUE(accepted) << accepted.error();
    }
}

TEST_F(QueueTest, TheFiveMembershipRefusals) {
    auto other = push_phone("conversation.upserted", "conversation.other", {{"conversationId", "conversation.other"}},
                            "stream.other");
    ASSERT_TRUE(other) << other.error();
    auto message = push_phone("message.created", "message.other.1",
                              {{"messageId", "message.other.1"}, {"conversationId", "conversation.other"}, {"text", "x"}},
                              "stream.other");
    ASSERT_TRUE(message) << message.error();
    ASSERT_TRUE(db().exec(
        "INSERT INTO ondova_continuity_conversations (owner_account_ref, conversation_id, entity_id, metadata_json, "
        "source_entity_id, revision, updated_at) VALUES ('account.42', 'conversation.bent', 'conversation.elsewhere', "
        "'{}', 'conversation.bent', 1, '2026-03-01T00:00:00Z'), ('account.42', 'conversation.orphan', "
        "'conversation.orphan', '{}', NULL, 1, '2026-03-01T00:00:00Z')"));
    struct Case {
        std::string conversation, stream;
        std::optional<std::string> reply_to;
        std::string_view sentence;
    };
    for (const Case& c : std::vector<Case>{
             {"conversation.none", "stream.phone", std::nullopt, NOT_A_CONVERSATION},
             {"conversation.bent", "stream.phone", std::nullopt, NONCANONICAL_BINDING},
             {"conversation.orphan", "stream.phone", std::nullopt, NO_SOURCE_IDENTITY},
             {"conversation.phone", "stream.other", std::nullopt, STREAM_NOT_MEMBER},
             {"conversation.phone", "stream.phone", "message.other.1", REPLY_NOT_MEMBER},
         }) {
        SCOPED_TRACE(c.conversation + " " + c.stream);
        auto input = reply("key.member");
        input.conversation_id = c.conversation;
        input.stream_id = c.stream;
        input.reply_to_message_id = c.reply_to;
        auto refused = validate_outbound_conversation_membership(db(), authority(), input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
    }
}

TEST_F(QueueTest, OnlyAQueuedUserMessageToAnAgentGetsADispatchRow) {
    auto assistant = reply("key.assistant");
    assistant.sender_agent_id = "agent.phone";
    auto answered = queue(assistant);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->event.payload.data["role"], "assistant");
    auto complete = queue(reply("key.complete"), "complete");
    ASSERT_TRUE(complete) << complete.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_message_dispatch"), 0);
    // A conversation without any agent gets no row either.
    auto plain = push_phone("conversation.upserted", "conversation.plain", {{"conversationId", "conversation.plain"}},
                            "stream.plain");
    ASSERT_TRUE(plain) << plain.error();
    auto input = reply("key.plain");
    input.conversation_id = "conversation.plain";
    input.stream_id = "stream.plain";
    ASSERT_TRUE(queue(input));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_message_dispatch"), 0);
}

TEST_F(QueueTest, AnAccountChangeBeforeTheCallWritesNothing) {
    const auto captured = authority();
    sign_in(43);
    const std::int64_t rows = written();
    auto refused = queue_ondova_messages_outbound_under_authority_with_status(
        db(), *m_keys, reply("key.changed"), m_signing->identity, m_signing->key, captured, "queued", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), accounts::authority::AUTHORITY_CHANGED);
    EXPECT_EQ(written(), rows);
}

TEST_F(QueueTest, InsideTheCallersTransactionTheCallerDecides) {
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    auto item = queue_ondova_messages_outbound_under_authority_with_status(
        db(), *m_keys, reply("key.nested"), m_signing->identity, m_signing->key, authority(), "complete", false);
    ASSERT_TRUE(item) << item.error();
    EXPECT_FALSE(db().is_autocommit());
    ASSERT_TRUE(db().exec("ROLLBACK"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 1);
}

TEST_F(QueueTest, NoMessageTextInAPlainColumnOrTheDatabaseFiles) {
    const std::string secret = "Plaintext marker 7f3a9c text that must stay sealed";
    ASSERT_TRUE(queue(reply("key.secret", secret)));
    for (const char* sql : {"SELECT COUNT(*) FROM ondova_continuity_messages WHERE text IS NOT NULL",
                            "SELECT COUNT(*) FROM ondova_continuity_messages WHERE metadata_json != '{}'"})
        EXPECT_EQ(count(sql), 0) << sql;
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        const auto path = db_path().string() + suffix;
        std::ifstream file(path, std::ios::binary);
        if (!file) continue;
        const std::string bytes = ::talix::test::stream_text(file);
        EXPECT_EQ(bytes.find("7f3a9c"), std::string::npos);
    }
}

TEST(OutboundFingerprint, HoldsTheTwelveMembersWithAbsentOnesAsNull) {
    OndovaOutboundMessageInput input;
    input.conversation_id = "conversation.a";
    input.stream_id = "stream.a";
    input.text = "Hi";
    input.idempotency_key = "key.a";
    auto fingerprint = outbound_request_fingerprint(input, "queued");
    ASSERT_TRUE(fingerprint);
    const std::string expected =
        "{\"attachmentIds\":[],\"causationId\":null,\"conversationId\":\"conversation.a\",\"correlationId\":null,"
        "\"format\":null,\"messageId\":null,\"replyToMessageId\":null,\"requestId\":null,\"senderAgentId\":null,"
        "\"status\":\"queued\",\"streamId\":\"stream.a\",\"text\":\"Hi\"}";
    EXPECT_EQ(*fingerprint, ledger::continuity_hash(expected));
    input.idempotency_key = "key.b";
    EXPECT_EQ(*outbound_request_fingerprint(input, "queued"), *fingerprint);
}

}  // namespace queue_test
}  // namespace talix::ondova::messages::testing
