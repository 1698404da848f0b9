// The desktop outbox over real sealed rows: the list opens every item and
// checks it against its row and the account, shows each message's dispatch
// state, re-queues and acknowledges by the exact rules, and the execution
// retry moves only a blocked dispatch.
#include <gtest/gtest.h>

#include "messages_fixture.h"
#include "ondova/message_dispatch/dispatch.h"
#include "ondova/messages/outbox.h"

namespace talix::ondova::messages::testing {
namespace outbox_test {

class OutboxTest : public MessagesTest {
protected:
    void SetUp() override {
        MessagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        seed_conversation();
    }

    std::vector<OndovaMessagesOutboxItem> load(std::optional<std::string> conversation = std::nullopt) {
        auto items = load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), conversation);
        EXPECT_TRUE(items) << items.error();
        return items ? *items : std::vector<OndovaMessagesOutboxItem>{};
    }

    Result<std::uint64_t> ack(std::string_view stream, std::vector<std::string> ids, std::string_view ack_id) {
        return acknowledge_outbox_events(db(), *m_keys, authority(), stream, ids, ack_id);
    }
};

TEST_F(OutboxTest, EmptyAccountListsNothingAndAConversationFilterKeepsItsOwn) {
    EXPECT_TRUE(load().empty());
    auto other = push_phone("conversation.upserted", "conversation.other", {{"conversationId", "conversation.other"}},
                            "stream.other");
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(queue(reply("key.a")));
    auto elsewhere = reply("key.b");
    elsewhere.conversation_id = "conversation.other";
    elsewhere.stream_id = "stream.other";
    ASSERT_TRUE(queue(elsewhere));
    EXPECT_EQ(load().size(), 2u);
    const auto mine = load("conversation.phone");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].idempotency_key, "key.a");
    EXPECT_TRUE(load("conversation.none").empty());
}

TEST_F(OutboxTest, BrokenRowsFailTheWholeListWithTheirSentence) {
    auto item = queue(reply("key.a"));
    ASSERT_TRUE(item) << item.error();
    struct Case {
        const char* name;
        const char* sql;
        std::string_view sentence;
    };
    for (const Case& c : std::vector<Case>{
             {"device column changed", "UPDATE ondova_continuity_receipts SET device_id = 'device.other'",
              OUTBOX_DEVICE_BINDING},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("SAVEPOINT broken"));
        ASSERT_TRUE(db().exec(c.sql));
        auto listed = load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), std::nullopt);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), c.sentence);
        // Also for a filter that would have skipped the item.
        auto filtered = load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), "conversation.none");
        ASSERT_FALSE(filtered);
        EXPECT_EQ(filtered.error(), c.sentence);
        ASSERT_TRUE(db().exec("ROLLBACK TO broken; RELEASE broken"));
    }
    // A sealed text moved to another row's id does not open there.
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_receipts SET receipt_id = 'receipt.outbox.moved'"));
    auto moved = load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with("continuity_crypto.")) << moved.error();
}

TEST_F(OutboxTest, SaveRefusesAnotherAccountsEvent) {
    auto item = queue(reply("key.a"));
    ASSERT_TRUE(item) << item.error();
    auto copy = *item;
    copy.receipt_id = "receipt.outbox.copy";
    auto refused = save_outbox_under_authority(db(), *m_keys, "account.43", copy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), accounts::authority::OTHER_ACCOUNT);
    copy.event.origin.account_ref = "account.042";
    auto malformed = save_outbox_under_authority(db(), *m_keys, "account.42", copy);
    ASSERT_FALSE(malformed);
    // A receipt id already taken: the table's unique index.
    auto taken = save_outbox_under_authority(db(), *m_keys, "account.42", *item);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("UNIQUE"), std::string::npos) << taken.error();
}

TEST_F(OutboxTest, AcknowledgementMarksExactlyTheListedEventsOfItsStream) {
    auto a = queue(reply("key.a"));
    auto b = queue(reply("key.b"));
    ASSERT_TRUE(a && b);
    // Another stream, or ids that are not outbox items, mark nothing.
    EXPECT_EQ(*ack("stream.other", {a->event.event_id}, "ack.wrong"), 0u);
    EXPECT_EQ(*ack("stream.phone", {"event.unknown"}, "ack.none"), 0u);
    EXPECT_EQ(*ack("stream.phone", {}, "ack.empty"), 0u);
    auto marked = ack("stream.phone", {a->event.event_id, "event.unknown"}, "ack.one");
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, 1u);
    const auto items = load();
    ASSERT_EQ(items.size(), 2u);
    const auto& delivered = items[1];
    EXPECT_EQ(delivered.status, "delivered");
    EXPECT_EQ(delivered.sync_receipt_id, "ack.one");
    EXPECT_EQ(delivered.attempt_count, 0);
    EXPECT_EQ(items[0].status, "queued");
    EXPECT_EQ(text("SELECT status FROM ondova_continuity_messages WHERE message_id = '" + a->event.entity_id + "'"),
              "delivered");
    EXPECT_EQ(text("SELECT status FROM ondova_continuity_receipts WHERE receipt_id = '" + a->receipt_id + "'"),
              "delivered");
    // A second acknowledgement marks nothing and keeps the first ack id.
    EXPECT_EQ(*ack("stream.phone", {a->event.event_id}, "ack.two"), 0u);
    EXPECT_EQ(load()[1].sync_receipt_id, "ack.one");
}

TEST_F(OutboxTest, RequeueRefreshesAnUndeliveredItemAndRefusesDeliveredAndUnknown) {
    auto a = queue(reply("key.a"));
    ASSERT_TRUE(a);
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_receipts SET created_at = '2026-01-01T00:00:00Z'"));
    auto retried = retry_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), a->event.event_id);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->status, "queued");
    EXPECT_EQ(retried->attempt_count, 0);
    EXPECT_EQ(retried->event, a->event);
    EXPECT_EQ(load()[0].updated_at, retried->updated_at);

    struct Case {
        std::string event_id;
        std::string_view sentence;
    };
    ASSERT_EQ(*ack("stream.phone", {a->event.event_id}, "ack.one"), 1u);
    for (const Case& c : std::vector<Case>{{"event.unknown", OUTBOX_EVENT_NOT_FOUND},
                                           {a->event.event_id, OUTBOX_DELIVERED_FINAL}}) {
        SCOPED_TRACE(c.event_id);
        auto refused = retry_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), c.event_id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
    }
}

TEST_F(OutboxTest, ListShowsTheDispatchRowsStateOverTheSealedCopy) {
    auto a = queue(reply("key.a"));
    ASSERT_TRUE(a);
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET state = 'blocked', detail = ?1",
                             message_dispatch::DETAIL_PHONE_BLOCKED));
    auto items = load();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].execution_state, "blocked");
    EXPECT_EQ(items[0].execution_detail, message_dispatch::DETAIL_PHONE_BLOCKED);
    ASSERT_TRUE(db().exec("DELETE FROM ondova_message_dispatch"));
    EXPECT_EQ(load()[0].execution_state, std::nullopt);
}

TEST_F(OutboxTest, ExecutionRetryMovesOnlyABlockedDispatchBackToItsOwner) {
    auto a = queue(reply("key.a"));
    ASSERT_TRUE(a);
    const std::string event = a->event.event_id;
    struct Case {
        const char* state;
        const char* owner;
        std::uint64_t changed;
        const char* after;
    };
    for (const Case& c : std::vector<Case>{{"blocked", nullptr, 1, "pending"},
                                           {"blocked", "device.phone", 1, "assigned"},
                                           {"failed", nullptr, 0, "failed"},
                                           {"completed", "device.phone", 0, "completed"},
                                           {"pending", nullptr, 0, "pending"}}) {
        SCOPED_TRACE(std::string(c.state) + (c.owner ? " owned" : ""));
        ASSERT_TRUE(db().execute(
            "UPDATE ondova_message_dispatch SET state = ?1, owner_device_id = ?2, session_id = 'session.s', "
            "runtime_id = 'runtime.r', model_id = 'model.m', detail = 'before'",
            std::string(c.state), c.owner ? std::optional<std::string>(c.owner) : std::nullopt));
        auto changed = message_dispatch::retry_blocked_dispatch(db(), "account.42", event);
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(*changed, c.changed);
        EXPECT_EQ(text("SELECT state || '|' || session_id || '|' || runtime_id || '|' || model_id FROM "
                       "ondova_message_dispatch"),
                  std::string(c.after) + "|session.s|runtime.r|model.m");
        EXPECT_EQ(text("SELECT detail FROM ondova_message_dispatch"),
                  c.changed ? std::string(message_dispatch::DETAIL_RETRYING) : std::string("before"));
    }
    EXPECT_EQ(*message_dispatch::retry_blocked_dispatch(db(), "account.42", "event.unknown"), 0u);
}

TEST(OutboxItemReader, StoredTextsReadStrictly) {
    OndovaMessagesOutboxItem item;
    item.receipt_id = "receipt.outbox.1";
    item.idempotency_key = "key";
    item.request_fingerprint = std::string(64, 'a');
    item.status = "queued";
    item.event.event_id = "event.one";
    item.created_at = item.updated_at = "2026-03-01T00:00:00Z";
    const std::string text = *write_outbox_item_text(item);
    EXPECT_EQ(*read_outbox_item_text(text), item);
    EXPECT_TRUE(text.starts_with("{\"receiptId\":\"receipt.outbox.1\",\"idempotencyKey\":\"key\",\"requestFingerprint\""));
    EXPECT_NE(text.find("\"lastError\":null,\"dispatchDependency\""), std::string::npos);

    auto without_dependency = json::parse_strict(text);
    ASSERT_TRUE(without_dependency);
    without_dependency->erase("dispatchDependency");
    (*without_dependency)["laterMember"] = 5;
    auto defaulted = read_outbox_item_text(*json::write_compact(json::Ordered(*without_dependency)));
    ASSERT_TRUE(defaulted) << defaulted.error();
    EXPECT_EQ(defaulted->dispatch_dependency, OUTBOX_DISPATCH_DEPENDENCY);

    struct Case {
        const char* name;
        std::string text;
    };
    const std::string body = text.substr(1);
    for (const Case& c : std::vector<Case>{
             {"member twice", "{\"status\":\"queued\"," + body},
             {"missing required", [&] {
                  auto v = *json::parse_strict(text);
                  v.erase("event");
                  return *json::write_compact(json::Ordered(v));
              }()},
             {"wrong type", [&] {
                  auto v = *json::parse_strict(text);
                  v["attemptCount"] = "0";
                  return *json::write_compact(json::Ordered(v));
              }()},
             {"trailing text", text + " x"},
             {"not an object", "[]"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read_outbox_item_text(c.text));
    }
}

}  // namespace outbox_test
}  // namespace talix::ondova::messages::testing
