// The three account commands through the real dispatcher, as the interface
// calls them: JSON in, the state document or an error sentence out, in the
// account lane.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/sign_in/fixture.h"
#include "base/thread.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/state_registry.h"
#include "dispatcher/test_support.h"

namespace talix::accounts::sign_in::test {
namespace commands_test {

using dispatcher::ReplyStatus;

class AccountCommandsTest : public AccountTransitionTest {
protected:
    void SetUp() override {
        AccountTransitionTest::SetUp();
        if (HasFatalFailure()) return;
        auto bindings = m_bindings;
        bindings.service_settings = [this] {
            m_settings_thread = std::string(current_thread_name());
            return service::service_settings_from_environment();
        };
        bindings.commands_enabled = [this] {
            std::lock_guard lock(m_checks_mutex);
            m_check_threads.emplace_back(current_thread_name());
            return m_enabled.load();
        };
        ASSERT_TRUE(m_states->manage(std::make_shared<AccountTransitionCommands>(std::move(bindings))));
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    void TearDown() override {
        m_executor->shutdown();
        AccountTransitionTest::TearDown();
    }

    dispatcher::testing::AnswerLog::Answer call(std::string command, json::Value arguments) {
        auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, std::move(command),
                                                          std::move(arguments), m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {ReplyStatus::rejected, json::Ordered("<no answer>"), {}};
        m_sentences.push_back(answers[0].value.dump());
        return answers[0];
    }

    std::string m_settings_thread;
    // The thread of every transition's enabled check, in order.
    std::mutex m_checks_mutex;
    std::vector<std::string> m_check_threads;
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(AccountCommandsTest, SignInSignOutAndReconnectAnswerTheDocument) {
    auto signed_in = call("sign_in_account", json::Value{{"input", {{"handle", ADA}, {"password", ADA_PASSWORD}}}});
    ASSERT_EQ(signed_in.status, ReplyStatus::resolved) << signed_in.value.dump();
    EXPECT_EQ(signed_in.value["account"]["signedIn"], true);
    EXPECT_EQ(signed_in.value["account"]["accountId"], 7);
    EXPECT_EQ(m_settings_thread, dispatcher::lane_thread_name(dispatcher::lanes::ACCOUNT));

    auto reconnected = call("reconnect_account", json::Value::object());
    ASSERT_EQ(reconnected.status, ReplyStatus::resolved) << reconnected.value.dump();
    EXPECT_EQ(reconnected.value["account"]["signedIn"], false);

    ASSERT_EQ(call("sign_in_account", json::Value{{"input", {{"handle", ADA}, {"password", ADA_PASSWORD}}}}).status,
              ReplyStatus::resolved);
    auto signed_out = call("sign_out_account", json::Value::object());
    ASSERT_EQ(signed_out.status, ReplyStatus::resolved) << signed_out.value.dump();
    EXPECT_EQ(signed_out.value["account"]["signedIn"], false);
    settle();
    expect_ledger_settled();
}

// Transitions sent back to back, as a double click or an impatient user
// would, run one after another in the order sent: never two at once, and a
// sign-out never overtakes the sign-in before it.
TEST_F(AccountCommandsTest, TransitionsSentBackToBackNeverInterleave) {
    const json::Value sign_in_input = {{"input", {{"handle", ADA}, {"password", ADA_PASSWORD}}}};
    const struct {
        const char* command;
        json::Value arguments;
        bool signed_in;
    } steps[] = {
        {"sign_in_account", sign_in_input, true},
        {"sign_out_account", json::Value::object(), false},
        {"sign_in_account", sign_in_input, true},
        {"reconnect_account", json::Value::object(), false},
        {"sign_in_account", sign_in_input, true},
        {"sign_out_account", json::Value::object(), false},
    };
    std::vector<dispatcher::testing::TestCall> sent;
    for (const auto& step : steps) {
        sent.push_back(dispatcher::testing::make_call(step.command, step.arguments, m_app, [this] { m_main.wake(); }));
        ASSERT_TRUE(m_dispatcher->dispatch_command(sent.back().invocation));
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(std::string(steps[i].command) + " #" + std::to_string(i));
        const auto& log = sent[i].log;
        while (log->count() == 0)
            if (!m_main.run_next([&] { return log->count() > 0; })) break;
        // Answers arrive in the order sent: none of the later ones came first.
        for (std::size_t later = i + 1; later < sent.size(); ++later) EXPECT_EQ(sent[later].log->count(), 0u);
        const auto answers = log->answers();
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].status, ReplyStatus::resolved) << answers[0].value.dump();
        EXPECT_EQ(answers[0].value["account"]["signedIn"], steps[i].signed_in);
    }
    std::lock_guard lock(m_checks_mutex);
    ASSERT_GE(m_check_threads.size(), std::size(steps));
    for (const auto& thread : m_check_threads) EXPECT_EQ(thread, dispatcher::lane_thread_name(dispatcher::lanes::ACCOUNT));
    settle();
    expect_ledger_settled();
}

TEST_F(AccountCommandsTest, ArgumentErrorsComeFromTheShellBeforeAnyLogin) {
    const struct {
        const char* name;
        json::Value arguments;
        const char* error;
    } cases[] = {
        {"no input", json::Value::object(), "input"},
        {"missing password", json::Value{{"input", {{"handle", ADA}}}}, "missing field `password`"},
        {"number handle", json::Value{{"input", {{"handle", 7}, {"password", "p"}}}}, "invalid type"},
        {"blank", json::Value{{"input", {{"handle", " "}, {"password", "\t"}}}}, "Email/username and password are required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("sign_in_account", c.arguments);
        ASSERT_EQ(answer.status, ReplyStatus::rejected) << answer.value.dump();
        EXPECT_NE(answer.value.dump().find(c.error), std::string::npos) << answer.value.dump();
    }
    EXPECT_EQ(m_service->requests(AccountServiceStandin::Route::login), 0u);
}

// A workspace whose account state and record of the active account disagree
// (damaged on disk) is refused by every account command with the core's
// repair sentence, before any login and without touching either row: the
// window tells the user that signing in or out cannot repair it, and this
// holds it to that. Should a command ever mend such a pair, those words must
// change with it.
TEST_F(AccountCommandsTest, ADamagedAccountRecordIsRefusedByEveryAccountCommandAndLeftAsItWas) {
    const json::Value sign_in_input = {{"input", {{"handle", ADA}, {"password", ADA_PASSWORD}}}};
    ASSERT_EQ(call("sign_in_account", sign_in_input).status, ReplyStatus::resolved);
    const std::size_t logins = m_service->requests(AccountServiceStandin::Route::login);
    const struct {
        const char* what;
        const char* damage;
    } cases[] = {
        {"signed in as 7, the record says signed out",
         "UPDATE ondova_account_authority SET active_account_ref = NULL, transition_state = 'signed_out'"},
        {"signed in as 7, the record names account 8", "UPDATE ondova_account_authority SET active_account_ref = 'account.8'"},
        {"signed out, the record names account 7", "UPDATE account_state SET signed_in = 0"},
    };
    const char* commands[] = {"sign_in_account", "sign_out_account", "reconnect_account"};
    const auto rows = [this] {
        auto connection = db();
        auto both = connection.query_one(
            "SELECT json_array(s.signed_in, s.account_id, s.session_credential_id, a.active_account_ref, "
            "a.transition_state, a.authority_revision) FROM account_state s, ondova_account_authority a "
            "WHERE s.id = 'default' AND a.id = 'default'",
            [](const storage::Statement& r) { return r.column_text(0); });
        EXPECT_TRUE(both && *both);
        return both && *both ? **both : std::string();
    };
    const std::string healthy = rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(db().execute(c.damage));
        const std::string damaged = rows();
        for (const char* command : commands) {
            SCOPED_TRACE(command);
            auto answer = call(command, std::string_view(command) == "sign_in_account" ? sign_in_input : json::Value::object());
            ASSERT_EQ(answer.status, ReplyStatus::rejected) << answer.value.dump();
            EXPECT_EQ(answer.value.dump(), json::Ordered(std::string(authority::STATE_DISAGREES)).dump());
            EXPECT_EQ(rows(), damaged);
        }
        // Put back as the sign-in left it, for the next damage.
        ASSERT_TRUE(db().execute("UPDATE account_state SET signed_in = 1 WHERE id = 'default'"));
        ASSERT_TRUE(db().execute("UPDATE ondova_account_authority SET active_account_ref = 'account.7', "
                                 "transition_state = 'active' WHERE id = 'default'"));
        ASSERT_EQ(rows(), healthy);
    }
    EXPECT_EQ(m_service->requests(AccountServiceStandin::Route::login), logins);
    settle();
    expect_ledger_settled();
}

}  // namespace commands_test
}  // namespace talix::accounts::sign_in::test
