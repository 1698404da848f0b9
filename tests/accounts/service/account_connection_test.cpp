// The account commands check_account_connection and read_account_sign_in_hint
// through the real dispatcher, against the loopback account service stand-in
// and a real SQLite workspace file.
#include "accounts/service/account_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/thread.h"
#include "dispatcher/test_support.h"
#include "dispatcher/dispatcher.h"
#include "support/account_service_standin.h"
#include "support/temp_dir.h"

namespace talix::accounts::service {
namespace account_connection_test {

using namespace std::chrono_literals;
using accounts::authority::ActiveAccountAuthority;
using dispatcher::ReplyStatus;
using test::AccountServiceStandin;
using Fault = AccountServiceStandin::Fault;
using Route = AccountServiceStandin::Route;

constexpr std::string_view AUTHORITY_CHANGED = "account_authority_changed: the active account changed; retry";

class AccountCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = AccountServiceStandin::start();
        ASSERT_TRUE(started) << started.error();
        m_standin = std::move(*started);
        m_settings.base_url = m_standin->base_url();
        m_settings.ca_file = m_standin->ca_file();
        m_settings.probe_timeout = 1500ms;
        auto dir = test::TempDir::create("talix-account-connection");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_database_path = m_dir->file("talix.sqlite");

        ASSERT_TRUE(m_states->manage(std::make_shared<AccountConnectionCommands>(bindings())));
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    void TearDown() override {
        m_executor->shutdown();
        if (!m_standin) return;
        for (const auto& token : m_standin->issued_tokens())
            for (const auto& text : m_answers) EXPECT_EQ(text.find(token), std::string::npos) << text;
    }

    AccountConnectionBindings bindings() {
        AccountConnectionBindings b;
        b.commands_enabled = [this] { return m_enabled.load(); };
        b.service_settings = [this] {
            m_settings_thread = std::string(current_thread_name());
            return m_settings;
        };
        b.current_authority = [this]() -> Result<std::optional<ActiveAccountAuthority>> {
            if (m_authority_unreadable) return fail("account_authority_repair_required: unreadable");
            return m_authority;
        };
        b.assert_unchanged = [this](const ActiveAccountAuthority& captured) -> Result<void> {
            EXPECT_EQ(captured, m_authority);
            if (++m_asserts > m_asserts_before_change) return fail(std::string(AUTHORITY_CHANGED));
            return {};
        };
        b.bound_access_token = [this]() -> BoundAccessToken {
            if (!m_access_token) return {};
            return BoundAccessToken{.token = SecretString(*m_access_token), .keyring_locked = false};
        };
        b.refresh_bound_access_token = [this](const SecretString& refused) -> std::optional<SecretString> {
            ++m_refreshes;
            EXPECT_EQ(refused.reveal(), m_access_token.value_or(""));
            auto refreshed = corvantis_refresh_reply(m_settings, 7, SecretString(m_refresh_token));
            if (!refreshed) return std::nullopt;
            m_access_token = std::string(refreshed->access_token.reveal());
            m_refresh_token = refreshed->reply["refresh_token"].get<std::string>();
            return std::move(refreshed->access_token);
        };
        b.open_database = [this] { return storage::Connection::open(m_database_path); };
        b.load_account_state = [this](storage::Connection&) -> Result<SignInHintAccountState> {
            return m_account_state;
        };
        return b;
    }

    // Sends a command and waits for its one answer on the test's main queue.
    dispatcher::testing::AnswerLog::Answer call(std::string command) {
        auto sent = dispatcher::testing::make_call(std::move(command), json::Value::object(), m_app,
                                                   [this] { m_main.wake(); });
        EXPECT_TRUE(m_dispatcher->dispatch_command(sent.invocation));
        while (sent.log->count() == 0)
            if (!m_main.run_next([&] { return sent.log->count() > 0; })) break;
        const auto answers = sent.log->answers();
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {ReplyStatus::rejected, json::Ordered("<no answer>"), {}};
        m_answers.push_back(answers[0].value.dump());
        return answers[0];
    }

    void sign_in_with_live_session() {
        const auto session = m_standin->issue_session(7);
        m_authority = ActiveAccountAuthority{"account.7", 7, 3};
        m_access_token = session.access_token;
        m_refresh_token = session.refresh_token;
    }

    std::unique_ptr<AccountServiceStandin> m_standin;
    ServiceSettings m_settings;
    std::optional<test::TempDir> m_dir;
    std::string m_database_path;

    std::atomic<bool> m_enabled{true};
    bool m_authority_unreadable = false;
    std::optional<ActiveAccountAuthority> m_authority;
    int m_asserts = 0;
    int m_asserts_before_change = 1'000;
    std::optional<std::string> m_access_token;
    std::string m_refresh_token;
    int m_refreshes = 0;
    SignInHintAccountState m_account_state;
    std::vector<std::string> m_answers;
    // The thread the connection check last read its settings on.
    std::string m_settings_thread;

    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(AccountCommandsTest, ConnectionCheckAnswers) {
    enum class Setup { signed_out, no_token, live, revoked_then_refreshed, revoked_refresh_fails, expired_refreshed };
    const struct {
        const char* name;
        Setup setup;
        std::vector<Fault> probe_faults;
        std::string status;
        std::string_view message;
        std::size_t requests;  // requests the stand-in saw
        int refreshes;
    } cases[] = {
        {"nobody signed in", Setup::signed_out, {}, "signed_out", SIGNED_OUT_MESSAGE, 0, 0},
        {"no stored token", Setup::no_token, {}, "reconnect_required", CREDENTIAL_UNAVAILABLE_MESSAGE, 0, 0},
        {"live session", Setup::live, {}, "connected", CONNECTED_MESSAGE, 1, 0},
        {"401, refresh, then 200", Setup::revoked_then_refreshed, {}, "connected", CONNECTED_MESSAGE, 3, 1},
        {"401 and the refresh fails", Setup::revoked_refresh_fails, {}, "reconnect_required", SESSION_EXPIRED_MESSAGE,
         2, 1},
        {"401 twice: never a second refresh", Setup::expired_refreshed, {Fault::unauthorized("x"), Fault::unauthorized("x")},
         "reconnect_required", SESSION_EXPIRED_MESSAGE, 3, 1},
        {"302 is not followed", Setup::live, {Fault::redirect()}, "unavailable", UNAVAILABLE_MESSAGE, 1, 0},
        {"server error", Setup::live, {Fault::non_json(500)}, "unavailable", UNAVAILABLE_MESSAGE, 1, 0},
        {"connection reset", Setup::live, {Fault::reset()}, "unavailable", UNAVAILABLE_MESSAGE, 1, 0},
        {"answer after the time-out", Setup::live, {Fault::delay_by(4s)}, "unavailable", UNAVAILABLE_MESSAGE, 1, 0},
    };
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_authority.reset();
        m_access_token.reset();
        m_refreshes = 0;
        switch (c.setup) {
            case Setup::signed_out: break;
            case Setup::no_token: m_authority = ActiveAccountAuthority{"account.7", 7, 3}; break;
            case Setup::live:
            case Setup::expired_refreshed: sign_in_with_live_session(); break;
            case Setup::revoked_then_refreshed:
                sign_in_with_live_session();
                m_standin->expire_access_token(*m_access_token);
                break;
            case Setup::revoked_refresh_fails:
                sign_in_with_live_session();
                m_standin->revoke(*m_access_token);
                m_standin->fail_next(Route::refresh, Fault::reset());
                break;
        }
        for (const auto& fault : c.probe_faults) m_standin->fail_next(Route::probe, fault);
        const std::size_t before = m_standin->server().request_count();

        const auto answer = call("check_account_connection");
        ASSERT_EQ(answer.status, ReplyStatus::resolved) << answer.value.dump();
        const auto& value = answer.value;
        ASSERT_TRUE(value.is_object());
        std::vector<std::string> keys;
        for (const auto& item : value.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "checkedAt"}));
        EXPECT_EQ(value["status"], c.status);
        EXPECT_EQ(value["message"], c.message);
        EXPECT_TRUE(std::regex_match(value["checkedAt"].get<std::string>(), rfc3339)) << value.dump();
        EXPECT_EQ(m_standin->server().request_count() - before, c.requests);
        EXPECT_EQ(m_refreshes, c.refreshes);
    }
    EXPECT_EQ(m_standin->redirect_target_hits(), 0u);
}

// The check waits on the network on a thread of its own and defers its
// answer, which still arrives once, on the main queue.
TEST_F(AccountCommandsTest, ConnectionCheckWaitsOnItsOwnThreadAndAnswersOnMain) {
    const dispatcher::CommandSpec* spec = m_dispatcher->find("check_account_connection");
    ASSERT_NE(spec, nullptr);
    EXPECT_TRUE(spec->deferred);
    EXPECT_EQ(spec->execution, dispatcher::ExecutionKind::blocking_pool);
    sign_in_with_live_session();
    const auto answer = call("check_account_connection");
    ASSERT_EQ(answer.status, ReplyStatus::resolved) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], "connected");
    EXPECT_EQ(m_settings_thread, CHECK_THREAD_NAME);
    EXPECT_EQ(answer.thread, std::this_thread::get_id());
}

TEST_F(AccountCommandsTest, ConnectionCheckErrors) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        std::size_t requests;
    } cases[] = {
        {"account commands disabled", [this] { m_enabled = false; }, std::string(COMMANDS_DISABLED), 0},
        {"authority unreadable", [this] { m_authority_unreadable = true; },
         "account_authority_repair_required: unreadable", 0},
        {"base address not https", [this] { m_settings.base_url = "http://accounts.corvantis.com"; },
         std::string(CHECK_UNAVAILABLE), 0},
        {"account changed before the probe", [this] { m_asserts_before_change = 0; }, std::string(AUTHORITY_CHANGED),
         0},
        {"account changed during the probe: the answer is dropped", [this] { m_asserts_before_change = 1; },
         std::string(AUTHORITY_CHANGED), 1},
        {"account changed around the second probe",
         [this] {
             m_standin->expire_access_token(*m_access_token);
             m_asserts_before_change = 2;
         },
         std::string(AUTHORITY_CHANGED), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in_with_live_session();
        const std::string base_url = m_settings.base_url;
        m_asserts = 0;
        m_asserts_before_change = 1'000;
        c.arrange();
        const std::size_t before = m_standin->server().request_count();
        const auto answer = call("check_account_connection");
        EXPECT_EQ(answer.status, ReplyStatus::rejected);
        EXPECT_EQ(answer.value, c.error);
        EXPECT_EQ(m_standin->server().request_count() - before, c.requests);
        m_enabled = true;
        m_authority_unreadable = false;
        m_settings.base_url = base_url;
    }
}

TEST(ResponseStatusTest, MapsProbeStatuses) {
    const struct {
        long status;
        std::string_view word;
    } cases[] = {{200, "connected"}, {204, "connected"}, {299, "connected"},     {401, "reconnect_required"},
                 {302, "unavailable"}, {403, "unavailable"}, {500, "unavailable"}, {300, "unavailable"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(response_status(c.status).status, c.word);
    }
    EXPECT_EQ(response_status(401).message, SESSION_EXPIRED_MESSAGE);
}

class SignInHintTest : public AccountCommandsTest {
protected:
    void SetUp() override {
        AccountCommandsTest::SetUp();
        auto db = storage::Connection::open(m_database_path);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("CREATE TABLE receipts (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, action TEXT NOT "
                             "NULL, target TEXT NOT NULL, result TEXT NOT NULL, proof TEXT NOT NULL)"));
    }

    void set_receipts(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
        auto db = storage::Connection::open(m_database_path);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("DELETE FROM receipts"));
        int id = 0;
        for (const auto& [timestamp, action, target] : rows)
            ASSERT_TRUE(db->execute("INSERT INTO receipts VALUES (?, ?, ?, ?, 'ok', 'proof')",
                                    fmt::format("receipt-{}", ++id), timestamp, action, target));
    }
};

TEST_F(SignInHintTest, HintFromStateOrLatestReconnectReceipt) {
    using Rows = std::vector<std::tuple<std::string, std::string, std::string>>;
    const struct {
        const char* name;
        bool signed_in;
        const char* email;  // null: the state holds none
        Rows receipts;
        json::Ordered hint;
    } cases[] = {
        {"signed in with an e-mail", true, "ada@example.com",
         Rows{{"2026-01-02T00:00:00Z", "Reconnect Corvantis Account", "old@example.com"}}, "ada@example.com"},
        {"signed in without an e-mail", true, nullptr, Rows{}, nullptr},
        {"signed out, no receipts", false, nullptr, Rows{}, nullptr},
        {"signed out, latest is a reconnect", false, nullptr,
         Rows{{"2026-01-01T00:00:00Z", "Reconnect Corvantis Account", "old@example.com"},
              {"2026-01-02T00:00:00Z", "Reconnect Corvantis Account", "ada@example.com"},
              {"2026-01-03T00:00:00Z", "Corvantis Account Sign In", "other@example.com"}},
         "ada@example.com"},
        {"target without an at sign", false, nullptr,
         Rows{{"2026-01-02T00:00:00Z", "Reconnect Corvantis Account", "Corvantis account"}}, nullptr},
        {"target with a space", false, nullptr,
         Rows{{"2026-01-02T00:00:00Z", "Reconnect Corvantis Account", "ada @example.com"}}, nullptr},
        {"target with a tab", false, nullptr,
         Rows{{"2026-01-02T00:00:00Z", "Reconnect Corvantis Account", "ada@example.com\t"}}, nullptr},
        {"target with a no-break space", false, nullptr,
         Rows{{"2026-01-02T00:00:00Z", "Reconnect Corvantis Account", "ada@example\u00a0com"}}, nullptr},
        {"latest is Sign In", false, nullptr,
         Rows{{"2026-01-01T00:00:00Z", "Reconnect Corvantis Account", "ada@example.com"},
              {"2026-01-02T00:00:00Z", "Sign In", "ada@example.com"}},
         nullptr},
        {"latest is Sign Out", false, nullptr,
         Rows{{"2026-01-01T00:00:00Z", "Reconnect Corvantis Account", "ada@example.com"},
              {"2026-01-02T00:00:00Z", "Sign Out", "ada@example.com"}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_receipts(c.receipts);
        m_account_state.signed_in = c.signed_in;
        m_account_state.email.reset();
        if (c.email != nullptr) m_account_state.email = c.email;
        const auto answer = call("read_account_sign_in_hint");
        ASSERT_EQ(answer.status, ReplyStatus::resolved) << answer.value.dump();
        EXPECT_EQ(answer.value, c.hint);
    }
}

TEST_F(SignInHintTest, Refusals) {
    m_enabled = false;
    auto answer = call("read_account_sign_in_hint");
    EXPECT_EQ(answer.status, ReplyStatus::rejected);
    EXPECT_EQ(answer.value, COMMANDS_DISABLED);

    m_enabled = true;
    auto db = storage::Connection::open(m_database_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DROP TABLE receipts"));
    answer = call("read_account_sign_in_hint");
    EXPECT_EQ(answer.status, ReplyStatus::rejected);
    EXPECT_EQ(answer.value, HINT_UNREADABLE);
}

}  // namespace account_connection_test
}  // namespace talix::accounts::service
