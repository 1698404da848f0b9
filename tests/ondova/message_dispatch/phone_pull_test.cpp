// The dispatch pull end to end with the independent phone
// (tests/support/continuity_phone.py) over HTTP on loopback: it pairs,
// pushes a conversation that belongs to its agent, the desktop queues
// messages through the real dispatcher, and the phone's signed pulls take
// its dispatches, check the reply's signature under the installation key
// and report receipts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ondova/commands/command_table.h"
#include "ondova/listener/phone_routes_fixture.h"

namespace talix::ondova::message_dispatch {
namespace phone_pull_test {

class PhonePullTest : public listener::testing::PhoneCommandsTest {
protected:
    void SetUp() override { set_up_with(commands::command_table()); }

    // A message queued into the phone's conversation; its request id.
    std::string queue_message(int n) {
        const json::Value input = {{"conversationId", "conversation.phone.one"},
                                   {"streamId", "stream.phone.one"},
                                   {"text", fmt::format("Question {}", n)},
                                   {"idempotencyKey", fmt::format("1b8e3c1e-6a3f-4a57-9d0b-5e8f8f0c1a{:02}", n)}};
        const auto answers =
            dispatcher::testing::call_and_wait(*m_dispatcher, m_main, "queue_ondova_messages_outbound",
                                               json::Value{{"input", input}}, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty() || answers[0].status != dispatcher::ReplyStatus::resolved) {
            ADD_FAILURE() << (answers.empty() ? "no answer" : answers[0].value.dump());
            return "";
        }
        const json::Value& request = answers[0].value["event"]["payload"]["data"]["requestId"];
        return request.is_string() ? request.get<std::string>() : std::string();
    }

    json::Value pull(const std::string& request_id, const json::Value& receipts = json::Value::array()) {
        return phone({"dispatch", request_id, m_identity.public_key.value, receipts.dump(),
                      R"(["agent.phone","velmarr"])"});
    }

    static std::vector<std::string> returned(const json::Value& pulled) {
        std::vector<std::string> ids;
        for (const auto& r : pulled["reply"]["requests"]) ids.push_back(r["requestId"].get<std::string>());
        return ids;
    }
};

TEST_F(PhonePullTest, ThePhoneTakesItsSixteenOldestDispatchesAndReportsOnThem) {
    ASSERT_EQ(phone({"pair", create_code(), "account.42", "one"})["status"], 200);
    ASSERT_EQ(phone({"conversation", "request.push.conversation", "push-conversation"})["status"], 202);
    std::vector<std::string> requests;
    for (int n = 0; n < 20; ++n) requests.push_back(queue_message(n));
    // Two older dispatches it must never get: Velmarr's, and one another
    // phone holds.
    const std::string velmarr = queue_message(20);
    const std::string elsewhere = queue_message(21);
    exec("UPDATE ondova_message_dispatch SET target_agent_id = 'velmarr', created_at = '2000-01-01T00:00:00Z' "
         "WHERE request_id = '" + velmarr + "'");
    exec("UPDATE ondova_message_dispatch SET owner_device_id = 'device.phone.two', state = 'assigned', "
         "created_at = '2000-01-01T00:00:00Z' WHERE request_id = '" + elsewhere + "'");

    const auto first = pull("request.dispatch.one");
    ASSERT_EQ(first["status"], 200) << first.dump();
    EXPECT_EQ(first["verified"], true) << first.dump();
    EXPECT_EQ(first["reply"]["requestId"], "request.dispatch.one");
    EXPECT_EQ(returned(first), std::vector<std::string>(requests.begin(), requests.begin() + 16));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_message_dispatch WHERE owner_device_id = 'device.phone.one' "
                    "AND state = 'assigned'"),
              16);

    // Two finished, one blocked: the next pull returns the 13 still held
    // and three of the four still waiting.
    const json::Value receipts = {{{"requestId", requests[0]}, {"state", "completed"}},
                                  {{"requestId", requests[1]}, {"state", "failed"}},
                                  {{"requestId", requests[2]}, {"state", "blocked"}}};
    const auto second = pull("request.dispatch.two", receipts);
    ASSERT_EQ(second["status"], 200) << second.dump();
    EXPECT_EQ(second["verified"], true);
    std::vector<std::string> expected(requests.begin() + 3, requests.begin() + 19);
    EXPECT_EQ(returned(second), expected);
    EXPECT_EQ(text("SELECT group_concat(state || ':' || detail, '|') FROM (SELECT * FROM ondova_message_dispatch "
                   "WHERE request_id IN ('" + requests[0] + "', '" + requests[1] + "', '" + requests[2] +
                   "') ORDER BY rowid)"),
              "completed:Ondova reported completed|failed:Ondova reported failed|blocked:Open this conversation in "
              "Ondova to connect its runtime, then retry execution.");
    for (const auto& pulled : {first, second})
        for (const auto& id : returned(pulled)) EXPECT_TRUE(id != velmarr && id != elsewhere) << id;

    // A receipt the desktop cannot read undoes the whole pull.
    const std::string before = text("SELECT group_concat(state, ',') FROM ondova_message_dispatch");
    const auto refused = pull("request.dispatch.three",
                              {{{"requestId", requests[3]}, {"state", "completed"}}, {{"state", "completed"}}});
    EXPECT_NE(refused["status"], 200) << refused.dump();
    EXPECT_NE(refused.dump().find("Dispatch receipt lacks requestId"), std::string::npos) << refused.dump();
    EXPECT_EQ(text("SELECT group_concat(state, ',') FROM ondova_message_dispatch"), before);
}

}  // namespace phone_pull_test
}  // namespace talix::ondova::message_dispatch
