// The phone's dispatch pull on a real database and keyring: the body's
// refusals (nothing touched, or everything rolled back), the receipts of
// the phone's own dispatches, the hand-over limits and owners, and the
// signed reply.
#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "ondova/identity/signature.h"
#include "ondova/message_dispatch.h"
#include "ondova/message_dispatch/dispatch.h"

namespace talix::ondova::message_dispatch {
namespace pull_test {

using testing::DispatchFixture;

constexpr std::string_view PHONE = "device.phone";

json::Value agents_of(std::size_t n, json::Value first = "agent.phone") {
    json::Value list = json::Value::array();
    list.push_back(std::move(first));
    for (std::size_t i = 1; i < n; ++i) list.push_back("agent.extra." + std::to_string(i));
    return list;
}

json::Value body_with(json::Value agents, json::Value receipts = json::Value()) {
    json::Value body = {{"protocolId", "talix.message-dispatch.v1"}, {"accountRef", "account.42"},
                        {"agentIds", std::move(agents)}};
    if (!receipts.is_null()) body["receipts"] = std::move(receipts);
    return body;
}

json::Value receipt(std::string request_id, std::string state) {
    return {{"requestId", std::move(request_id)}, {"state", std::move(state)}};
}

class PullTest : public DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        seed_conversation("agent.phone");
    }

    Result<json::Value> pull(const json::Value& body, std::string_view device = PHONE) {
        return pull_message_dispatch_for_authority(db(), *m_keys, authority(), device, body);
    }

    std::string request_of(const messages::OndovaMessagesOutboxItem& item) {
        return item.event.payload.data.value("requestId", "");
    }

    std::string all_dispatches() {
        return text("SELECT group_concat(request_id || ':' || state || ':' || detail || ':' || "
                    "coalesce(owner_device_id, '-') || ':' || updated_at, ',') FROM (SELECT * FROM "
                    "ondova_message_dispatch ORDER BY request_id)")
            .value_or("");
    }

    static std::vector<std::string> returned(const json::Value& reply) {
        std::vector<std::string> out;
        for (const auto& r : reply["requests"]) out.push_back(r["requestId"].get<std::string>());
        return out;
    }
};

TEST_F(PullTest, BadBodiesAreRefusedWithTheirSentenceAndChangeNothing) {
    const std::string held = request_of(user_message("key.held"));
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET state = 'accepted', owner_device_id = ?1",
                             std::string(PHONE)));
    const std::string before = all_dispatches();
    json::Value wrong_protocol = body_with(agents_of(1));
    wrong_protocol["protocolId"] = "talix.message-dispatch.v2";
    json::Value other_account = body_with(agents_of(1));
    other_account["accountRef"] = "account.43";
    json::Value account_number = body_with(agents_of(1));
    account_number["accountRef"] = 42;
    json::Value no_agents = body_with(agents_of(1));
    no_agents.erase("agentIds");
    struct Case {
        const char* name;
        json::Value body;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"not an object", json::Value::array(), PULL_PROTOCOL_MISMATCH},
        {"wrong protocol", wrong_protocol, PULL_PROTOCOL_MISMATCH},
        {"another account", other_account, PULL_PROTOCOL_MISMATCH},
        {"account not text", account_number, PULL_PROTOCOL_MISMATCH},
        {"agents missing", no_agents, PULL_AGENT_LIST_REQUIRED},
        {"agents an object", body_with(json::Value{{"agent.phone", true}}), PULL_AGENT_LIST_REQUIRED},
        {"257 agents", body_with(agents_of(257)), PULL_AGENT_LIST_REQUIRED},
        {"33 receipts", body_with(agents_of(1), json::Value(std::vector<json::Value>(33, receipt(held, "failed")))),
         PULL_TOO_MANY_RECEIPTS},
        {"receipt without request id", body_with(agents_of(1), {receipt(held, "completed"), {{"state", "failed"}}}),
         RECEIPT_LACKS_REQUEST},
        {"receipt request id not text",
         body_with(agents_of(1), {receipt(held, "completed"), {{"requestId", 7}, {"state", "failed"}}}),
         RECEIPT_LACKS_REQUEST},
        {"receipt not an object", body_with(agents_of(1), {receipt(held, "completed"), "failed"}),
         RECEIPT_LACKS_REQUEST},
        {"receipt pending", body_with(agents_of(1), {receipt(held, "completed"), receipt(held, "pending")}),
         RECEIPT_STATE_INVALID},
        {"receipt assigned", body_with(agents_of(1), {receipt(held, "completed"), receipt(held, "assigned")}),
         RECEIPT_STATE_INVALID},
        {"receipt without state", body_with(agents_of(1), {receipt(held, "completed"), {{"requestId", held}}}),
         RECEIPT_STATE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = pull(c.body);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_EQ(all_dispatches(), before);
        EXPECT_TRUE(db().is_autocommit());
    }
}

TEST_F(PullTest, AgentListBoundsAndTheEchoedRequestId) {
    const std::string first = request_of(user_message("key.one"));
    auto full = pull(body_with(agents_of(256)));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(returned(*full), std::vector<std::string>{first});
    EXPECT_TRUE((*full)["requestId"].is_null());

    // Only non-text elements name no agent; the phone's own request id
    // comes back unchanged whatever its type.
    json::Value odd = body_with(json::Value::array({7, json::Value::object(), nullptr}));
    odd["requestId"] = json::Value{{"n", 1}};
    auto none = pull(odd);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE((*none)["requests"].empty());
    EXPECT_EQ((*none)["requestId"], (json::Value{{"n", 1}}));
}

TEST_F(PullTest, ReceiptsMoveOnlyThisPhonesDispatches) {
    const std::string mine = request_of(user_message("key.mine"));
    const std::string blocked = request_of(user_message("key.blocked"));
    ASSERT_TRUE(pull(body_with(agents_of(1))));  // both handed to the phone
    struct Case {
        const char* name;
        std::string device;
        json::Value receipts;
        std::string expected;
    };
    const Case cases[] = {
        {"another device's receipt", "device.other", {receipt(mine, "failed")}, "assigned:"},
        {"unknown request", std::string(PHONE), {receipt("request.none", "failed")}, "assigned:"},
        {"the holder's receipt", std::string(PHONE), {receipt(mine, "failed")}, "failed:Ondova reported failed"},
        {"a final dispatch stays final", std::string(PHONE), {receipt(mine, "accepted")},
         "failed:Ondova reported failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pulled = pull(body_with(agents_of(1), c.receipts), c.device);
        ASSERT_TRUE(pulled) << pulled.error();
        EXPECT_EQ(text("SELECT state || ':' || detail FROM ondova_message_dispatch WHERE request_id = '" + mine + "'"),
                  c.expected);
    }
    auto reported = pull(body_with(agents_of(1), {receipt(blocked, "blocked")}));
    ASSERT_TRUE(reported) << reported.error();
    EXPECT_EQ(text("SELECT state || ':' || detail FROM ondova_message_dispatch WHERE request_id = '" + blocked + "'"),
              "blocked:" + std::string(DETAIL_PHONE_BLOCKED));
    EXPECT_TRUE(returned(*reported).empty());
}

TEST_F(PullTest, HandsOverTheSixteenOldestOfThePhonesOwnAgents) {
    std::vector<std::string> requests;
    for (int i = 0; i < 20; ++i) requests.push_back(request_of(user_message("key.n" + std::to_string(i))));
    // Dispatches the phone must never get: Velmarr's, another phone's, and
    // one with attachments, which becomes blocked.
    const std::string velmarr = request_of(user_message("key.velmarr"));
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET target_agent_id = 'velmarr' WHERE request_id = ?1",
                             velmarr));
    const std::string other_phone = request_of(user_message("key.other-phone"));
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET owner_device_id = 'device.other', state = 'assigned' "
                             "WHERE request_id = ?1",
                             other_phone));
    const std::string attached = request_of(user_message("key.attached", "See the file", {"attachment.a"}));
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET created_at = '2000-01-01T00:00:00Z' "
                             "WHERE request_id IN (?1, ?2, ?3)",
                             velmarr, other_phone, attached));

    json::Value agents = agents_of(3);
    agents.push_back("velmarr");
    auto pulled = pull(body_with(agents));
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(returned(*pulled), std::vector<std::string>(requests.begin(), requests.begin() + 16));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(dispatch_of(requests[i]).starts_with(i < 16 ? "assigned||device.phone|" : "pending||-|"));
    }
    EXPECT_TRUE(dispatch_of(velmarr).starts_with("pending||-|"));
    EXPECT_TRUE(dispatch_of(other_phone).starts_with("assigned||device.other|"));
    EXPECT_TRUE(dispatch_of(attached).starts_with("blocked|" + std::string(DETAIL_PHONE_ATTACHMENTS) + "|"));
    const auto& element = (*pulled)["requests"][0];
    EXPECT_EQ(element["agentId"], "agent.phone");
    EXPECT_EQ(element["message"]["requestId"], requests[0]);
    EXPECT_EQ(element["message"]["text"], "What is on today?");
    EXPECT_TRUE(element["messageEventId"].get<std::string>().starts_with("event."));

    // A lost list comes back: the held dispatches again, then the rest.
    auto again = pull(body_with(agents));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(returned(*again), returned(*pulled));
}

TEST_F(PullTest, TheReplyIsSignedWithTheInstallationKey) {
    user_message("key.signed");
    auto pulled = pull(body_with(agents_of(1)));
    ASSERT_TRUE(pulled) << pulled.error();
    json::Value reply = *pulled;
    EXPECT_EQ(reply["accountRef"], "account.42");
    EXPECT_EQ(reply["protocolId"], "talix.message-dispatch.v1");
    EXPECT_EQ(reply["requestingDeviceId"], PHONE);
    EXPECT_EQ(reply["responderDeviceId"], m_signing->identity.device_id);
    EXPECT_FALSE(reply["streamIds"].empty());
    const json::Value signature = reply["signature"];
    EXPECT_EQ(signature["keyId"], m_signing->identity.public_key.key_id);
    reply.erase("signature");
    EXPECT_TRUE(identity::verify_ondova_signature(m_signing->identity.public_key, reply,
                                                  signature["value"].get<std::string>()));
    reply["requests"][0]["agentId"] = "agent.forged";
    EXPECT_FALSE(identity::verify_ondova_signature(m_signing->identity.public_key, reply,
                                                   signature["value"].get<std::string>()));
}

}  // namespace pull_test
}  // namespace talix::ondova::message_dispatch
