// The conversation review end to end from a paired phone: the independent
// phone (tests/support/continuity_phone.py) pairs and pushes a conversation
// message over the real sync routes on loopback, the listener projects it,
// and with consent given a review run through the real dispatcher asks the
// loopback provider stand-in and queues the accepted claim once in the
// signed-in account's tier-2 queue; a repeated push and a second run queue
// nothing more.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brain_services.h"
#include "dispatcher/test_support.h"
#include "ondova/listener/phone_routes_fixture.h"
#include "second_brain/commands.h"
#include "storage/sqlite.h"

namespace talix::second_brain {
namespace phone_review_test {

namespace fs = std::filesystem;
using json::Value;

struct Answer {
    bool ok = false;
    Value value;
};

class PhoneReview : public ondova::listener::testing::PhoneRoutesTest {
protected:
    void SetUp() override {
        PhoneRoutesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_services.set_up(m_dir->path(), 42, *m_states);
        if (HasFatalFailure()) return;
        auto created = dispatcher::Dispatcher::create({commands::command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override {
        m_executor->shutdown();
        PhoneRoutesTest::TearDown();
    }

    Answer call(const std::string& command, const Value& args = Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, args, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        return {answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value};
    }
    Value ok(const std::string& command, const Value& args = Value::object()) {
        const auto answer = call(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }
    // One column of one row of account 42's memory ledger.
    std::string ledger_text(const std::string& sql) {
        const auto path = m_dir->path() / "system" / "memory" / "accounts" / "account.42" / "talix.db";
        if (!fs::exists(path)) return "<no ledger>";
        auto opened = storage::Connection::open(path.string());
        if (!opened) return "<unopened>";
        auto value = opened->query_one(sql, [](const storage::Statement& r) { return r.column_optional_text(0); });
        return value && *value && **value ? ***value : "<none>";
    }

    testing::BrainServices m_services;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 2}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(PhoneReview, APushedPhoneMessageLandsOnceInTheTierTwoQueue) {
    ASSERT_EQ(phone({"pair", create_code(), "account.42", "one"})["status"], 200);
    const auto pushed = phone({"push", "push.review.one", "idem.review.one", "1", "1", "message"});
    ASSERT_EQ(pushed["status"], 202) << pushed.dump();

    const Value saved = ok("save_second_brain_automation",
                           {{"input", {{"name", "Review"}, {"kind", "conversation-review"},
                                       {"schedule", {{"kind", "manual"}}}}}});
    std::string id;
    for (const auto& a : saved.at("automations"))
        if (a.at("name") == "Review") id = a.at("automationId");
    ASSERT_FALSE(id.empty()) << saved.dump();
    const Value args = {{"input", {{"automationId", id}}}};

    // Without consent the pushed message is not read.
    const Value off = ok("run_second_brain_automation", args).at("run");
    EXPECT_EQ(off.at("outcome"), "skipped");
    EXPECT_TRUE(m_services.requests().empty());
    ok("set_second_brain_review_consent", {{"input", {{"optedIn", true}}}});

    m_services.reply_text(R"({"claims":[{"id":"message.phone.1","claim":"Plans the week on Sunday evenings.",)"
                          R"("quote":"plan my week on Sunday evenings","confidence":"high"}]})");
    const Value first = ok("run_second_brain_automation", args).at("run");
    EXPECT_EQ(first.at("outcome"), "succeeded") << first.at("detail");
    EXPECT_TRUE(first.at("detail").get<std::string>().starts_with(
        "Read 1 turn in 1 batch, queued 1 claim for memory to weigh up. Asked openai"))
        << first.at("detail");
    ASSERT_EQ(m_services.requests().size(), 1u);
    EXPECT_NE(m_services.requests()[0].find("--- message message.phone.1 \u00b7 them \u00b7 "), std::string::npos)
        << m_services.requests()[0];
    EXPECT_EQ(ledger_text("SELECT COUNT(*) FROM memory_node_cognition_tasks"), "1");
    EXPECT_EQ(ledger_text("SELECT agent_id || '/' || role || '/' || conversation_id FROM memory_node_cognition_tasks"),
              "second-brain-review.external/user/conversation.phone");

    // The phone sends the same push again (a retry after a lost reply) and
    // the review runs again: the message is not read a second time.
    const auto repeated = phone({"push", "push.review.one", "idem.review.one", "1", "0", "message"});
    EXPECT_EQ(repeated["status"], 202) << repeated.dump();
    EXPECT_EQ(repeated["reply"]["acceptedEventIds"], pushed["reply"]["acceptedEventIds"]) << repeated.dump();
    const Value second = ok("run_second_brain_automation", args).at("run");
    EXPECT_EQ(second.at("outcome"), "succeeded");
    EXPECT_TRUE(second.at("detail").get<std::string>().starts_with("Nothing new has been said since the last review."))
        << second.at("detail");
    EXPECT_EQ(m_services.requests().size(), 1u);
    EXPECT_EQ(ledger_text("SELECT COUNT(*) FROM memory_node_cognition_tasks"), "1");
}

}  // namespace phone_review_test
}  // namespace talix::second_brain
