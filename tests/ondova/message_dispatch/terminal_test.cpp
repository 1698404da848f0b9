// The recording of a finished Velmarr turn on a real database: the reply's
// identity, the reply queued with the dispatch "completed", the failures
// that queue nothing, and the replies the queue refuses by its own rules.
#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "ondova/message_dispatch/dispatch.h"
#include "ondova/message_dispatch/terminal.h"
#include "ondova/messages/outbox.h"
#include "ondova/messages/queue.h"

namespace talix::ondova::message_dispatch {
namespace terminal_test {

using testing::DispatchFixture;

class TerminalTest : public DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        seed_conversation("velmarr");
    }

    Result<void> record(const velmarr::VelmarrTerminalResult& result) {
        return persist_message_dispatch_terminal(db(), *m_keys, authority(), m_signing->identity, m_signing->key,
                                                 result);
    }

    static std::string request_of(const messages::OndovaMessagesOutboxItem& item) {
        return item.event.payload.data.value("requestId", "");
    }
};

TEST(DispatchReplyIdentity, DependsOnlyOnTheRequestId) {
    struct Case {
        std::string request_id;
        std::string key;
        std::string message_id;
    };
    const Case cases[] = {
        {"abc", "dispatch.reply.ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "message.455c4519f322047ed41336cbb5475ef374367e23f5f0f73511f10ca653efc8ec"},
        {"phone.req-1", "dispatch.reply.6140f27baad6ce7bb3c6ba86eb7e3adde6720c6b794a27c64831eb44fdfb8232",
         "message.4978537955c27946e3d35379778cadf769a342134e6e077c9cb356aa44cef040"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.request_id + "'");
        EXPECT_EQ(dispatch_reply_key(c.request_id), c.key);
        EXPECT_EQ(dispatch_reply_message_id(c.request_id), c.message_id);
    }
}

TEST_F(TerminalTest, AnAnswerBecomesOneSignedReplyAndCompletesTheDispatch) {
    const auto asked = user_message("key.ask");
    const std::string request = request_of(asked);
    as_submitted(request);
    ASSERT_TRUE(record(result_for(request, "ok", "  Here is the plan.\n")));
    EXPECT_EQ(dispatch_of(request), "completed|Velmarr replied.|" + m_signing->identity.device_id + "|" +
                                        std::string(testing::SESSION) + "|" + std::string(testing::SEAT_RUNTIME) +
                                        "|" + std::string(testing::SEAT_MODEL));
    auto items = messages::load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), std::nullopt);
    ASSERT_TRUE(items) << items.error();
    const messages::OndovaMessagesOutboxItem* reply = nullptr;
    for (const auto& item : *items)
        if (item.idempotency_key == dispatch_reply_key(request)) reply = &item;
    ASSERT_NE(reply, nullptr);
    const auto& data = reply->event.payload.data;
    EXPECT_EQ(data["text"], "  Here is the plan.\n");  // unchanged, not trimmed
    EXPECT_EQ(data["messageId"], dispatch_reply_message_id(request));
    EXPECT_EQ(data["replyToMessageId"], asked.event.payload.data["messageId"]);
    EXPECT_EQ(data["senderAgentId"], "velmarr");
    EXPECT_EQ(data["status"], "complete");
    EXPECT_EQ(reply->event.stream_id, asked.event.stream_id);
    // A reply never gets a dispatch of its own.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_message_dispatch"), 1);

    // Recording the same result again finds the dispatch completed.
    ASSERT_TRUE(record(result_for(request, "ok", "  Here is the plan.\n")));
    EXPECT_EQ(replies_to(request), 1);
}

TEST_F(TerminalTest, OutcomesWithoutAnAnswerFailAndQueueNothing) {
    struct Case {
        const char* name;
        std::string outcome;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"blank answer", "ok", std::string(" \t\n ")},
        {"no final text", "ok", std::nullopt},
        {"failed turn", "error", std::string("partial answer")},
        {"interrupted by a restart", "interrupted", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = request_of(user_message("key.fail." + std::to_string(n++)));
        as_submitted(request, n % 2 ? "assigned" : "accepted");
        ASSERT_TRUE(record(result_for(request, c.outcome, c.text)));
        EXPECT_TRUE(dispatch_of(request).starts_with("failed|" + std::string(DETAIL_VELMARR_FAILED) + "|"));
        EXPECT_EQ(replies_to(request), 0);
    }
}

TEST_F(TerminalTest, AResultOfNoDispatchChangesNothing) {
    const std::string request = request_of(user_message("key.other"));
    as_submitted(request);
    const std::string before = dispatch_of(request);
    struct Case {
        const char* name;
        velmarr::VelmarrTerminalResult result;
    };
    auto other_model = result_for(request, "ok", "hi");
    other_model.model_id = "claude-opus-5";
    auto other_session = result_for(request, "ok", "hi");
    other_session.session_id = "session.other";
    const Case cases[] = {
        {"unknown request", result_for("request.none", "ok", "hi")},
        {"another model", other_model},
        {"another session", other_session},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(record(c.result));
        EXPECT_EQ(dispatch_of(request), before);
        EXPECT_EQ(replies_to(request), 0);
    }
    // A dispatch already final is not selected again.
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET state = 'failed'"));
    ASSERT_TRUE(record(result_for(request, "ok", "hi")));
    EXPECT_TRUE(dispatch_of(request).starts_with("failed|"));
    EXPECT_EQ(replies_to(request), 0);
}

// Regression: a reply the queue refused rolled the recording back, so the
// dispatch stayed "accepted", failed again on every pass and, as a pass
// stops at its first error, held up every later dispatch.
TEST_F(TerminalTest, RepliesTheQueueRefusesByItsRulesFailTheDispatch) {
    struct Case {
        const char* name;
        std::string text;
        bool delete_conversation;
    };
    const Case cases[] = {
        {"reply over the text limit", std::string(messages::MAX_OUTBOUND_TEXT_BYTES + 1, 'a'), false},
        {"conversation deleted by the phone", "A fine answer", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.delete_conversation) seed_conversation("velmarr");
        const std::string request = request_of(user_message("key.refused." + std::to_string(n++)));
        as_submitted(request);
        if (c.delete_conversation)
            ASSERT_TRUE(db().execute("UPDATE ondova_continuity_conversations SET tombstone = 1"));
        ASSERT_TRUE(record(result_for(request, "ok", c.text)));
        EXPECT_TRUE(dispatch_of(request).starts_with("failed|" + std::string(DETAIL_VELMARR_FAILED) + "|"));
        EXPECT_EQ(replies_to(request), 0);
    }
}

TEST_F(TerminalTest, AnAccountChangeRollsTheRecordingBack) {
    const std::string request = request_of(user_message("key.switch"));
    as_submitted(request);
    const auto captured = authority();
    const std::string before = dispatch_of(request);
    sign_in(43);
    auto refused = persist_message_dispatch_terminal(db(), *m_keys, captured, m_signing->identity, m_signing->key,
                                                     result_for(request, "ok", "hi"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(dispatch_of(request), before);
    sign_in(42);
    EXPECT_EQ(replies_to(request), 0);
}

}  // namespace terminal_test
}  // namespace talix::ondova::message_dispatch
