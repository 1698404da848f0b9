// New phone conversations and the request reader: ids from the account and
// key, the agent and title rules, idempotent creation, then a reply into the
// new conversation; the request's object and array forms with their
// refusals; two threads sending one key make one message.
#include <gtest/gtest.h>

#include <thread>

#include "base/unicode.h"
#include "messages_fixture.h"
#include "ondova/ledger/hashing.h"
#include "ondova/messages/outbox.h"

namespace talix::ondova::messages::testing {
namespace create_test {

class CreateTest : public MessagesTest {
protected:
    Result<OndovaMessageConversation> create(std::string_view agent, std::optional<std::string> title,
                                             std::string_view key) {
        return create_messages_conversation_under_authority(db(), *m_keys, authority(), m_signing->identity,
                                                            m_signing->key, agent, title, key);
    }
};

TEST_F(CreateTest, CreationIsIdempotentPerKeyAndTakesReplies) {
    const auto ids = new_conversation_ids("account.42", "key.new");
    const std::string h = ledger::continuity_hash("account.42:key.new").substr(0, 32);
    EXPECT_EQ(ids.conversation_id, "conversation.talix." + h);
    EXPECT_EQ(ids.stream_id, "stream.talix.messages." + h);
    EXPECT_EQ(ids.event_id, "event.talix.conversation." + h);

    auto first = create("velmarr", std::nullopt, "key.new");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->summary.conversation_id, ids.conversation_id);
    EXPECT_EQ(first->summary.metadata["title"], "Velmarr");
    EXPECT_EQ(first->summary.metadata["agentId"], "velmarr");
    EXPECT_EQ(first->summary.stream_id, ids.stream_id);
    auto again = create("velmarr", "  ", "key.new");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->summary.conversation_id, ids.conversation_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 0);  // no outbox item for it

    for (const auto& [agent, title] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"velmarr", "Another title"}, {"ruvek", std::nullopt}}) {
        SCOPED_TRACE(agent);
        auto reused = create(agent, title, "key.new");
        ASSERT_FALSE(reused);
        EXPECT_EQ(reused.error(), CREATION_REUSED);
    }
    // Another account's key makes another conversation.
    EXPECT_NE(new_conversation_ids("account.43", "key.new").conversation_id, ids.conversation_id);

    // A reply into it: sequence 2 after the conversation event, with a
    // dispatch row for the conversation's agent.
    OndovaOutboundMessageInput input;
    input.conversation_id = ids.conversation_id;
    input.stream_id = ids.stream_id;
    input.text = "First message";
    input.idempotency_key = "key.reply";
    auto item = queue(input);
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->event.stream_sequence, 2);
    EXPECT_EQ(text("SELECT target_agent_id FROM ondova_message_dispatch"), "velmarr");
}

TEST_F(CreateTest, AgentAndTitleRules) {
    auto contact = push_phone("agent.upserted", "agent.entry", {{"agentId", "agent.named"}, {"displayName", "Named"}});
    ASSERT_TRUE(contact) << contact.error();
    auto named = create("agent.named", std::nullopt, "key.named");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->summary.metadata["title"], "Named");

    std::string title120, title121;
    for (int i = 0; i < 120; ++i) title120 += "\xc3\xa9";  // é, two bytes each
    title121 = title120 + "\xc3\xa9";
    struct Case {
        const char* name;
        std::string agent;
        std::optional<std::string> title;
        std::string key;
        std::optional<std::string_view> sentence;
        std::string stored_title = "";
    };
    for (const Case& c : std::vector<Case>{
             {"120 scalars", "ruvek", title120, "key.t120", std::nullopt, title120},
             {"121 scalars", "ruvek", title121, "key.t121", TITLE_INVALID},
             {"tab inside", "ruvek", "Plan\tB", "key.tab", TITLE_INVALID},
             {"line break inside", "ruvek", "Plan\nB", "key.lf", TITLE_INVALID},
             {"C1 control", "ruvek", "Plan\xc2\x85" "B", "key.c1", TITLE_INVALID},
             {"trailing line break trimmed", "ruvek", "Plan B\n", "key.trail", std::nullopt, "Plan B"},
             {"blank falls back", "ruvek", " \t", "key.blank", std::nullopt, "Ruvek"},
             {"unknown agent", "someone", std::nullopt, "key.someone", AGENT_UNAVAILABLE},
             {"bad agent id", "agent one", std::nullopt, "key.bad", "agentId is not a continuity contract identifier"},
             {"bad key", "ruvek", std::nullopt, "key/bad", "idempotencyKey is not a continuity contract identifier"},
         }) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = count("SELECT COUNT(*) FROM ondova_continuity_ledger");
        auto made = create(c.agent, c.title, c.key);
        if (c.sentence) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), *c.sentence);
            EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), before);
        } else {
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ(made->summary.metadata["title"], c.stored_title);
        }
    }
}

TEST_F(CreateTest, TwoThreadsSendingOneKeyMakeOneMessage) {
    seed_conversation();
    const auto path = db_path();
    std::vector<std::string> receipts(2);
    std::vector<std::string> errors(2);
    std::vector<std::thread> threads;
    for (int n = 0; n < 2; ++n) {
        threads.emplace_back([&, n] {
            auto connection = storage::Connection::open(path);
            if (!connection || !connection->apply_recipe()) {
                errors[n] = "open failed";
                return;
            }
            crypto::OsContinuityKeyStore keyring;
            crypto::OperationKeyCache keys(keyring);
            // The command holds the transition lock for its whole database
            // work; so do these callers.
            auto guard = accounts::authority::transition();
            auto captured = accounts::authority::active(*connection);
            if (!guard || !captured) {
                errors[n] = "authority";
                return;
            }
            auto item = queue_ondova_messages_outbound_under_authority_with_status(
                *connection, keys, reply("key.race"), m_signing->identity, m_signing->key, *captured, "queued", true);
            if (item) receipts[n] = item->receipt_id;
            else errors[n] = item.error();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(receipts[0], receipts[1]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 1);
}

TEST(OutboundInputReader, ObjectAndArrayFormsAndTheirRefusals) {
    const json::Value object = {{"conversationId", "c.one"}, {"streamId", "s.one"}, {"text", "Hi"},
                                {"idempotencyKey", "k.one"}, {"format", nullptr},   {"extra", true}};
    auto read = read_outbound_input(object);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->format);
    EXPECT_TRUE(read->attachment_ids.empty());

    const auto array_of = [](std::size_t n) {
        json::Value values = json::Value::array({"c.one", "s.one", "Hi", "k.one"});
        for (std::size_t i = 4; i < n; ++i) values.push_back(i == 11 ? json::Value::array({"a.one"}) : json::Value(nullptr));
        while (values.size() > n) values.erase(values.size() - 1);
        return values;
    };
    struct Case {
        const char* name;
        json::Value value;
        bool accepted;
    };
    json::Value null_ids = object;
    null_ids["attachmentIds"] = nullptr;
    json::Value number_id = object;
    number_id["conversationId"] = 7;
    json::Value string_ids = object;
    string_ids["attachmentIds"] = "a.one";
    json::Value missing = object;
    missing.erase("text");
    json::Value thirteen = array_of(12);
    thirteen.push_back(nullptr);
    for (const Case& c : std::vector<Case>{{"array of 3", array_of(3), false},
                                           {"array of 4", array_of(4), true},
                                           {"array of 12", array_of(12), true},
                                           {"array of 13", thirteen, false},
                                           {"null attachmentIds", null_ids, false},
                                           {"string attachmentIds", string_ids, false},
                                           {"number conversationId", number_id, false},
                                           {"missing text", missing, false},
                                           {"a string", "text", false}}) {
        SCOPED_TRACE(c.name);
        auto got = read_outbound_input(c.value);
        EXPECT_EQ(got.has_value(), c.accepted) << (got ? "" : got.error());
    }
    EXPECT_EQ(read_outbound_input(array_of(12))->attachment_ids, std::vector<std::string>{"a.one"});
    auto missing_text = read_outbound_input(missing);
    EXPECT_NE(missing_text.error().find("missing field `text`"), std::string::npos) << missing_text.error();
    // A member named twice is refused by the one-pass text reader.
    auto twice = read_outbound_input_text(
        R"({"conversationId":"c","streamId":"s","text":"a","text":"b","idempotencyKey":"k"})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("duplicate field `text`"), std::string::npos) << twice.error();
}

}  // namespace create_test
}  // namespace talix::ondova::messages::testing
