// The production token bindings of the connection check: the stored session
// secret in a real (throwaway) keyring, refreshed against the loopback
// account service stand-in.
#include "accounts/service/production_bindings.h"

#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "accounts/service/corvantis_client.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/test_support.h"
#include "accounts/account_session_secret.h"
#include "accounts/account_state.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "storage/sqlite.h"
#include "support/account_service_standin.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::accounts::service {
namespace production_bindings_test {

using accounts::session::AccountSessionSecret;
using test::AccountServiceStandin;

class ProductionTokenBindingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh kernel session keyring, so nothing stored outside the test is found.
        ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0);
        auto keyring = test::KeyringSession::start();
        ASSERT_TRUE(keyring) << keyring.error();
        m_keyring = std::move(*keyring);
        auto standin = AccountServiceStandin::start();
        ASSERT_TRUE(standin) << standin.error();
        m_standin = std::move(*standin);
        m_settings.base_url = m_standin->base_url();
        m_settings.ca_file = m_standin->ca_file();
        // The bindings present a stored session only when it is the
        // signed-in account's: a workspace signed in as account 7.
        auto dir = test::TempDir::create("talix-token-bindings");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
        sign_in_state(m_root, 7);
    }

    // The whole check as the program runs it reads the service's address and
    // CA from the environment.
    void point_environment_at_standin() {
        m_env.set(std::string(ACCOUNT_SERVICE_URL_VARIABLE), m_standin->base_url());
        m_env.set(std::string(ACCOUNT_SERVICE_CA_VARIABLE), m_standin->ca_file().string());
    }

    // Marks the workspace at `root` signed in as `account_id` with this
    // profile's session name.
    static void sign_in_state(const std::filesystem::path& root, std::int64_t account_id) {
        auto db = workspace::open_database(root);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
            "updated_at) VALUES ('default', 'active', ?1, ?2, 'm', 1, '2026-01-01T00:00:00Z')",
            account_id, accounts::session::account_session_credential_id()));
        ASSERT_TRUE(db->exec("UPDATE ondova_account_authority SET active_account_ref = 'account." +
                             std::to_string(account_id) + "', transition_state = 'active' WHERE id = 'default'"));
    }

    static void store(std::int64_t account_id, std::string_view access, std::string_view refresh) {
        AccountSessionSecret session;
        session.account_id = account_id;
        session.access_token = SecretString(access);
        session.refresh_token = SecretString(refresh);
        session.token_type = "Bearer";
        session.expires_at = "2030-01-01T00:00:00Z";
        session.refresh_expires_at = "2030-02-01T00:00:00Z";
        auto stored = accounts::session::store_account_session(session);
        ASSERT_TRUE(stored) << stored.error();
    }

    static std::optional<AccountSessionSecret> loaded() {
        auto session = accounts::session::load_account_session_optional();
        EXPECT_TRUE(session) << session.error();
        if (!session) return std::nullopt;
        return std::move(*session);
    }

    static std::optional<std::string> text(const std::optional<SecretString>& token) {
        if (!token) return std::nullopt;
        return std::string(token->reveal());
    }
    // A renewal's answer: the token, none, or "error: " and the sentence.
    static std::optional<std::string> text(const Result<std::optional<SecretString>>& renewed) {
        if (!renewed) return "error: " + renewed.error();
        return text(*renewed);
    }

    std::unique_ptr<test::KeyringSession> m_keyring;
    std::unique_ptr<AccountServiceStandin> m_standin;
    ServiceSettings m_settings;
    std::optional<test::TempDir> m_dir;
    std::filesystem::path m_root;
    test::ScopedEnv m_env;
};

TEST_F(ProductionTokenBindingsTest, StoredAccessTokenIsTrimmedAndBlankCountsAsNone) {
    EXPECT_EQ(text(stored_access_token()), std::nullopt) << "nothing stored";
    const struct {
        const char* name;
        std::string stored;
        std::optional<std::string> expected;
    } cases[] = {
        {"plain", "access-1", "access-1"},
        {"padded", " \t access-2\n", "access-2"},
        {"blank", " \t\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(7, c.stored, "refresh");
        EXPECT_EQ(text(stored_access_token()), c.expected);
    }
}

TEST_F(ProductionTokenBindingsTest, RefreshRotatesTheSessionAndStoresTheNewRecord) {
    const auto issued = m_standin->issue_session(7);
    store(7, issued.access_token, issued.refresh_token);

    const auto fresh = text(refresh_stored_access_token(m_settings, SecretString(issued.access_token)));
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, issued.access_token);
    const auto replaced = m_standin->session_by_access_token(issued.access_token);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->state, AccountServiceStandin::SessionState::rotated);
    const auto live = m_standin->session_by_access_token(*fresh);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->state, AccountServiceStandin::SessionState::live);

    // The keyring now holds the rotated pair, so the next check uses it.
    const auto record = loaded();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->account_id, 7);
    EXPECT_EQ(record->access_token.reveal(), *fresh);
    EXPECT_EQ(record->refresh_token.reveal(), live->refresh_token);
    EXPECT_EQ(text(stored_access_token()), fresh);
}

TEST_F(ProductionTokenBindingsTest, RefreshKeepsASessionAlreadyRefreshedByAnotherCaller) {
    const auto older = m_standin->issue_session(7);
    const auto newer = m_standin->issue_session(7);
    store(7, newer.access_token, newer.refresh_token);

    EXPECT_EQ(text(refresh_stored_access_token(m_settings, SecretString(older.access_token))), newer.access_token);
    EXPECT_EQ(m_standin->sessions().size(), 2u) << "no refresh request was sent";
    const auto record = loaded();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->refresh_token.reveal(), newer.refresh_token);
}

// A service error says nothing about the session (the service is not
// answering), unlike a refusal.
TEST_F(ProductionTokenBindingsTest, FailedRefreshGivesNoneAndKeepsTheStoredRecord) {
    EXPECT_EQ(text(refresh_stored_access_token(m_settings, SecretString(std::string_view("anything")))), std::nullopt)
        << "nothing stored";

    const std::string unanswered = "error: " + std::string(RENEWAL_UNANSWERED);
    const struct {
        const char* name;
        std::function<void(AccountServiceStandin&, const AccountServiceStandin::Session&)> break_it;
        std::optional<std::string> answer;
    } cases[] = {
        {"revoked session", [](auto& standin, const auto& s) { standin.revoke(s.access_token); }, std::nullopt},
        {"other account",
         [](auto& standin, const auto&) {
             standin.fail_next(AccountServiceStandin::Route::refresh, AccountServiceStandin::Fault::different_account());
         },
         std::nullopt},
        {"service error",
         [](auto& standin, const auto&) {
             standin.fail_next(AccountServiceStandin::Route::refresh, AccountServiceStandin::Fault::non_json(500));
         },
         unanswered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto issued = m_standin->issue_session(7);
        store(7, issued.access_token, issued.refresh_token);
        c.break_it(*m_standin, issued);

        EXPECT_EQ(text(refresh_stored_access_token(m_settings, SecretString(issued.access_token))), c.answer);
        const auto record = loaded();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->access_token.reveal(), issued.access_token);
        EXPECT_EQ(record->refresh_token.reveal(), issued.refresh_token);
    }
}

}  // namespace production_bindings_test
}  // namespace talix::accounts::service

namespace talix::accounts::service {
namespace production_bindings_test {

// The whole check as the program runs it (settings from the environment, the
// workspace's database, the keyring's session), through a refresh of an
// expired access token; afterwards
// no token the service issued may be found in any file of the workspace
// (database, snapshots, receipts) or in the answer.
TEST_F(ProductionTokenBindingsTest, ACheckLeavesNoTokenInTheWorkspaceOrTheAnswer) {
    point_environment_at_standin();
    const std::filesystem::path root = m_root;
    const auto issued = m_standin->issue_session(7);
    store(7, issued.access_token, issued.refresh_token);
    m_standin->expire_access_token(issued.access_token);

    auto answered = check(production_bindings([] { return true; }));
    ASSERT_TRUE(answered) << answered.error();
    json::Ordered answer;
    to_json(answer, *answered);
    EXPECT_EQ(answered->status, "connected") << answer.dump();
    ASSERT_GE(m_standin->issued_tokens().size(), 4u) << "the refresh issued a new pair";

    // Snapshots and receipts too: the workspace is initialised again so they are rewritten now.
    ASSERT_TRUE(workspace::initialize_workspace_at(root));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes = ::talix::test::stream_text(in);
        for (const auto& token : m_standin->issued_tokens())
            EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 10u);
    for (const auto& token : m_standin->issued_tokens()) EXPECT_EQ(answer.dump().find(token), std::string::npos);
}


// Regression: a renewal the service refused during the connection check
// answered "reconnect_required" while the account stayed "active", so
// bootstrap_workspace and every area still showed it signed in and ready.
// A renewal that fails for a reason that may pass leaves the account alone,
// and is said as the service not answering, not as a revoked session.
TEST_F(ProductionTokenBindingsTest, ARefusedRenewalTurnsTheAccountToReconnectRequired) {
    point_environment_at_standin();
    const std::filesystem::path root = m_root;

    const struct {
        const char* name;
        std::function<void(AccountServiceStandin&, const AccountServiceStandin::Session&)> break_it;
        const char* status;
        const char* answer;
    } cases[] = {
        {"revoked session", [](auto& standin, const auto& s) { standin.revoke(s.access_token); },
         "reconnect_required", "reconnect_required"},
        {"reply for another account",
         [](auto& standin, const auto&) {
             standin.fail_next(AccountServiceStandin::Route::refresh, AccountServiceStandin::Fault::different_account());
         },
         "reconnect_required", "reconnect_required"},
        {"service error",
         [](auto& standin, const auto&) {
             standin.fail_next(AccountServiceStandin::Route::refresh, AccountServiceStandin::Fault::non_json(500));
         },
         "active", "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in_state(root, 7);
        const auto issued = m_standin->issue_session(7);
        store(7, issued.access_token, issued.refresh_token);
        m_standin->expire_access_token(issued.access_token);
        c.break_it(*m_standin, issued);

        auto answered = check(production_bindings([] { return true; }));
        ASSERT_TRUE(answered) << answered.error();
        EXPECT_EQ(answered->status, c.answer);
        if (std::string_view(c.answer) == "unavailable") EXPECT_EQ(answered->message, UNAVAILABLE_MESSAGE);

        auto db = workspace::open_database(root);
        ASSERT_TRUE(db) << db.error();
        auto state = load_account_state(*db);
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->status, c.status);
        EXPECT_TRUE(state->signed_in) << "the account and its data are kept for the new sign-in";
        if (std::string_view(c.status) == "reconnect_required") EXPECT_EQ(state->message, RECONNECT_REQUIRED_MESSAGE);
    }
}

}  // namespace production_bindings_test
}  // namespace talix::accounts::service

namespace talix::accounts::service {
namespace production_bindings_test {

// Regression: with the login keyring locked and its unlock prompt dismissed,
// the check through the dispatcher answered "reconnect_required" with "its
// session credential is unavailable. Reconnect and sign in again." although
// the session was intact. It now says the keyring is locked and to unlock
// it; once unlocked, the same check reads "connected" with the same session.
TEST_F(ProductionTokenBindingsTest, ALockedKeyringIsCalledLockedAndTheSessionStaysIntact) {
    point_environment_at_standin();
    const auto issued = m_standin->issue_session(7);
    store(7, issued.access_token, issued.refresh_token);

    dispatcher::testing::MainQueue main;
    auto states = std::make_shared<dispatcher::StateRegistry>();
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    auto executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{2, 1}, [&main](dispatcher::Task task) { main.post(std::move(task)); });
    ASSERT_TRUE(manage_production_state(*states, [] { return true; }));
    auto created = dispatcher::Dispatcher::create({command_table()}, states, executor);
    ASSERT_TRUE(created) << created.error();
    auto check_through_dispatcher = [&]() -> json::Ordered {
        auto sent = dispatcher::testing::make_call("check_account_connection", json::Value::object(), app,
                                                   [&main] { main.wake(); });
        EXPECT_TRUE(created->dispatch_command(sent.invocation));
        while (sent.log->count() == 0)
            if (!main.run_next([&] { return sent.log->count() > 0; })) break;
        const auto answers = sent.log->answers();
        if (answers.size() != 1) return json::Ordered("<no answer>");
        EXPECT_EQ(answers[0].status, dispatcher::ReplyStatus::resolved) << answers[0].value.dump();
        return answers[0].value;
    };

    ASSERT_TRUE(m_keyring->lock_all_collections());
    const json::Ordered locked = check_through_dispatcher();
    EXPECT_EQ(locked.value("status", ""), "unavailable") << locked.dump();
    EXPECT_EQ(locked.value("message", ""), KEYRING_LOCKED_MESSAGE);
    EXPECT_EQ(m_standin->issued_tokens().size(), 2u) << "nothing was renewed";

    ASSERT_TRUE(m_keyring->unlock_default_collection());
    const json::Ordered unlocked = check_through_dispatcher();
    EXPECT_EQ(unlocked.value("status", ""), "connected") << unlocked.dump();
    const auto record = loaded();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->access_token.reveal(), issued.access_token);
    executor->shutdown();
}

}  // namespace production_bindings_test
}  // namespace talix::accounts::service
