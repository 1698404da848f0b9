// Sign-out and reconnect against the real keyring, database and stand-in,
// and the races between an account change and a sign-in that is waiting for
// its login.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "accounts/account_state.h"
#include "accounts/fenced_publish.h"
#include "accounts/service/account_connection.h"
#include "accounts/sign_in/fixture.h"
#include "providers/command_steps.h"
#include "providers/compatible_servers.h"
#include "providers/oauth/records.h"
#include "providers/oauth/sealed_storage.h"
#include "providers/provider_secret.h"
#include "providers/provider_state.h"

namespace talix::accounts::sign_in::test {
namespace sign_out_test {

using Fault = AccountServiceStandin::Fault;
using Route = AccountServiceStandin::Route;

class SignOutTest : public AccountTransitionTest {
protected:
    AccountState account_state() {
        auto connection = db();
        auto state = load_account_state(connection);
        EXPECT_TRUE(state) << state.error();
        return state ? *state : AccountState{};
    }

    // Waits (bounded) until the stand-in has received the login request.
    void wait_for_login_request(std::size_t count) {
        for (int i = 0; i < 2000 && m_service->requests(Route::login) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(m_service->requests(Route::login), count);
    }
};

TEST_F(SignOutTest, SignOutResetsTheAccountAndQueuesTheRevocation) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    const std::string session = stored_access_token();
    const std::int64_t revision = durable_revision();
    m_recorder.clear();
    auto signed_out = sign_out();
    ASSERT_TRUE(signed_out) << signed_out.error();
    EXPECT_FALSE(signed_out->account.signed_in);
    EXPECT_EQ(signed_out->account.message, SIGN_IN_REQUIRED_MESSAGE);
    EXPECT_FALSE(stored_session());
    EXPECT_EQ(durable_revision(), revision + 1);
    EXPECT_EQ(m_recorder.calls(), (std::vector<std::string>{"retire_velmarr account.7", "cancel_ruvek account.7",
                                                            "retire_pairing account.7", "clear_memory"}));
    // The service was not called: the revocation is the worker's.
    EXPECT_EQ(m_service->requests(Route::logout), 0u);
    settle();
    EXPECT_EQ(m_service->session_by_access_token(session)->state, SessionState::revoked);
    expect_ledger_settled();
    // Signed out already: the provider state has no owner, and the failure
    // path leaves everything as it was.
    auto again = sign_out();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), SIGN_OUT_OWNER_MISSING);
}

// Regression: sign-out deleted the account's provider setup and its key, so
// after another account had used the program the first one found its
// assistant "not_configured" and its scheduled runs failing.
TEST_F(SignOutTest, EachAccountsProviderSetupSurvivesTheOtherAccountsUse) {
    struct Account {
        const char* handle;
        const char* password;
        std::int64_t id;
        std::string credential;
        std::string key;
    };
    std::vector<Account> accounts = {
        {ADA, ADA_PASSWORD, 7, "account:7:provider:openai:secret-00000000000000000000000000000007", "sk-ada-key-1"},
        {BEA, BEA_PASSWORD, 8, "account:8:provider:openai:secret-00000000000000000000000000000008", "sk-bea-key-2"},
    };
    auto set_up = [&](const Account& a) {
        ASSERT_TRUE(providers::store_provider_secret(a.credential, a.key));
        auto connection = db();
        auto setup = providers::default_provider_state_for_account(a.id);
        setup.configured = true;
        setup.provider = "openai";
        setup.method = "api_key";
        setup.credential_ref = a.credential;
        setup.status = providers::PROVIDER_VERIFIED;
        setup.assistant_available = true;
        setup.state_revision = 3;
        ASSERT_TRUE(providers::upsert_provider_state(connection, setup));
    };
    // Each signs in, sets up a provider and signs out; then each comes back.
    for (const Account& a : accounts) {
        SCOPED_TRACE(a.handle);
        ASSERT_TRUE(sign_in(a.handle, a.password));
        set_up(a);
        auto out = sign_out();
        ASSERT_TRUE(out) << out.error();
    }
    for (int round = 0; round < 2; ++round) {
        for (const Account& a : accounts) {
            SCOPED_TRACE(std::string(a.handle) + " round " + std::to_string(round));
            auto back = sign_in(a.handle, a.password);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(back->provider["status"], providers::PROVIDER_VERIFIED);
            EXPECT_EQ(back->provider["assistantAvailable"], true);
            EXPECT_EQ(back->provider["credentialRef"], a.credential);
            auto key = providers::load_provider_secret(a.credential);
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(key->reveal(), a.key);
            auto out = sign_out();
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(out->provider["status"], providers::PROVIDER_NOT_CONFIGURED);
            EXPECT_TRUE(out->provider["ownerAccountId"].is_null());
        }
    }
}

// A signed-in state whose keyring record is another account's (another
// local user's sign-in overwrote a shared record) or is gone must still
// let the user out and back in.
TEST_F(SignOutTest, SignedInStateWhoseSessionIsNotItsOwnStillSignsOutAndInAgain) {
    struct Case {
        const char* name;
        bool replace_with_other_account;  // else the record is deleted
    };
    const Case cases[] = {{"another account's session in the record", true}, {"no session record", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
        if (c.replace_with_other_account) {
            auto issued = m_service->issue_session(8);
            session::AccountSessionSecret other{8, SecretString(issued.access_token), SecretString(issued.refresh_token),
                                                "Bearer", "2099-01-01T00:00:00Z", "2099-01-02T00:00:00Z"};
            ASSERT_TRUE(session::store_account_session(other));
        } else {
            ASSERT_TRUE(session::delete_account_session());
        }
        ASSERT_TRUE(account_state().signed_in);
        auto out = sign_out();
        ASSERT_TRUE(out) << out.error();
        EXPECT_FALSE(out->account.signed_in);
        EXPECT_FALSE(stored_session());
        auto again = sign_in(ADA, ADA_PASSWORD);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->account.signed_in);
        ASSERT_TRUE(stored_session());
        EXPECT_EQ(stored_session()->account_id, 7);
        // Signed in over a record that is not the account's: the sign-in
        // replaces it as well.
        if (c.replace_with_other_account) {
            auto issued = m_service->issue_session(8);
            session::AccountSessionSecret other{8, SecretString(issued.access_token), SecretString(issued.refresh_token),
                                                "Bearer", "2099-01-01T00:00:00Z", "2099-01-02T00:00:00Z"};
            ASSERT_TRUE(session::store_account_session(other));
            auto over = sign_in(ADA, ADA_PASSWORD);
            ASSERT_TRUE(over) << over.error();
            EXPECT_EQ(stored_session()->account_id, 7);
        }
        auto done = sign_out();
        ASSERT_TRUE(done) << done.error();
        settle();
    }
}

TEST_F(SignOutTest, AccountWithoutAProviderRowSignsOut) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    ASSERT_EQ(count("SELECT COUNT(*) FROM provider_state"), 0);
    auto signed_out = sign_out();
    ASSERT_TRUE(signed_out) << signed_out.error();
    EXPECT_FALSE(signed_out->account.signed_in);
}

TEST_F(SignOutTest, RefusedRetirementKeepsTheAccountAndCancelsThePreparedCleanup) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    const std::string session = stored_access_token();
    m_recorder.fail("retire_velmarr");
    auto failed = sign_out();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "retire_velmarr refused the account change");
    EXPECT_TRUE(account_state().signed_in);
    EXPECT_EQ(stored_access_token(), session);
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_session_cleanup_status"), 0);
    m_recorder.fail("");
    settle();
    EXPECT_EQ(m_service->session_by_access_token(session)->state, SessionState::live);
}

// A sign-out that stopped after its preparation left a 'prepared' row for
// the session; the next sign-out adopts it instead of being blocked.
TEST_F(SignOutTest, StuckPreparedRowDoesNotBlockTheNextSignOut) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    // The retirement fails and so does the restoration: the row stays 'prepared'.
    m_recorder.fail(std::vector<std::string>{"retire_velmarr", "activate_memory"});
    auto failed = sign_out();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "retire_velmarr refused the account change Previous local account authority "
                              "restoration failed in 1 step(s).");
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_session_cleanup_status WHERE status = 'prepared'"), 1);
    m_recorder.fail("");
    auto signed_out = sign_out();
    ASSERT_TRUE(signed_out) << signed_out.error();
    settle();
    expect_ledger_settled();
}

TEST_F(SignOutTest, ReconnectSignsOutKeepsThePairingAndLeavesAHint) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    m_recorder.clear();
    auto reconnected = reconnect();
    ASSERT_TRUE(reconnected) << reconnected.error();
    EXPECT_FALSE(reconnected->account.signed_in);
    EXPECT_FALSE(stored_session());
    EXPECT_EQ(m_recorder.calls(),
              (std::vector<std::string>{"retire_velmarr account.7", "cancel_ruvek account.7", "clear_memory"}));
    auto connection = db();
    auto receipt = connection.query_one(
        "SELECT target || '|' || result || '|' || proof FROM receipts WHERE action = 'Reconnect Corvantis Account'",
        [](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(receipt && *receipt);
    EXPECT_EQ(**receipt,
              "ada@example.com|sign_in_required|"
              "cleared=local account session, pending account login authority, pending provider login\n"
              "preserved=workspace files, memory records, TALIX Node records, configured provider credentials, "
              "phone data\nserver_session_cleanup=queued\nraw_secrets_logged=false");
    auto hint = service::sign_in_hint_from(connection, {.signed_in = false, .email = std::nullopt});
    ASSERT_TRUE(hint) << hint.error();
    EXPECT_EQ(*hint, std::optional<std::string>(ADA));
    settle();
    expect_ledger_settled();
    // Signing in again from the hint binds a new session.
    ASSERT_TRUE(sign_in(**hint, ADA_PASSWORD));
    settle();
    expect_ledger_settled();
}

TEST_F(SignOutTest, ReconnectReplacesAPendingOAuthSetupOneRevisionHigher) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    auto connection = db();
    auto pending = providers::default_provider_state_for_account(7);
    pending.status = providers::PROVIDER_OAUTH_PENDING;
    pending.provider = "openai";
    pending.state_revision = 4;
    ASSERT_TRUE(providers::upsert_provider_state(connection, pending));
    auto reconnected = reconnect();
    ASSERT_TRUE(reconnected) << reconnected.error();
    auto after = providers::load_provider_state_for_account(connection, 7);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, providers::PROVIDER_NOT_CONFIGURED);
    EXPECT_EQ(after->state_revision, 5);
    EXPECT_EQ(after->owner_account_id, 7);
}

// A reconnect of the account leaves every saved server with its key in the
// keyring, the one in use and one a provider sign-in was pending over
// alike: a server's key goes only with its Remove, Remove user or Wipe.
TEST_F(SignOutTest, AReconnectKeepsEverySavedServerWithItsKey) {
    const struct Case {
        const char* name;
        const char* address;
        bool sign_in_pending;
    } cases[] = {
        {"the server in use", "http://127.0.0.1:11434", false},
        {"a provider sign-in pending over it", "http://127.0.0.1:8000", true},
    };
    std::vector<std::pair<std::string, std::string>> saved;  // reference, key
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
        auto lease = providers::capture(m_root);
        ASSERT_TRUE(lease) << lease.error();
        const std::string key = std::string("sk-server-key-") + (c.sign_in_pending ? "pending" : "in-use");
        auto setup = providers::save_compatible_server(m_root, *lease, c.address, c.name, key);
        ASSERT_TRUE(setup) << setup.error();
        ASSERT_TRUE(setup->credential_ref);
        saved.emplace_back(*setup->credential_ref, key);
        if (c.sign_in_pending) {
            // As a sign-in started over the server in use leaves it: the
            // attempt names the server's key as the one a cancel restores.
            providers::oauth::ProviderOAuthPendingSecret attempt;
            attempt.provider = "openai";
            attempt.owner_account_id = 7;
            attempt.token_url = "http://127.0.0.1:9/oauth/token";
            attempt.client_id = "client";
            attempt.redirect_uri = "http://127.0.0.1:1455/auth/callback";
            attempt.code_verifier = "verifier";
            attempt.code_challenge = "challenge";
            attempt.state = "state0123456789";
            attempt.previous_credential_ref = setup->credential_ref;
            const auto reference = providers::oauth::provider_oauth_pending_id(7, "openai", attempt.state);
            ASSERT_TRUE(providers::oauth::store_provider_oauth_pending(reference, attempt));
            auto pending = providers::default_provider_state_for_account(7);
            pending.status = providers::PROVIDER_OAUTH_PENDING;
            pending.provider = "openai";
            pending.method = "oauth";
            pending.credential_ref = reference;
            pending.state_revision = setup->state_revision + 1;
            auto connection = db();
            ASSERT_TRUE(providers::upsert_provider_state(connection, pending));
        }
        auto reconnected = reconnect();
        ASSERT_TRUE(reconnected) << reconnected.error();
        settle();

        auto back = sign_in(ADA, ADA_PASSWORD);
        ASSERT_TRUE(back) << back.error();
        auto connection = db();
        auto listed = providers::list_compatible_servers(connection, 7);
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> references;
        for (const auto& server : *listed) references.push_back(server.credential_ref);
        for (const auto& [reference, expected] : saved) {
            EXPECT_NE(std::find(references.begin(), references.end(), reference), references.end()) << reference;
            auto stored = providers::load_provider_secret(reference);
            ASSERT_TRUE(stored) << reference << ": " << stored.error();
            EXPECT_EQ(stored->reveal(), expected);
        }
        auto out = sign_out();
        ASSERT_TRUE(out) << out.error();
    }
    settle();
    expect_ledger_settled();
}

// Two sign-ins at once: the one whose lease went stale while its login was
// in flight is abandoned, and its server session is revoked.
TEST_F(SignOutTest, SecondOfTwoConcurrentSignInsIsAbandoned) {
    ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
    m_service->fail_next(Route::login, Fault::delay_by(std::chrono::milliseconds(1500)));
    std::optional<Result<workspace::AppState>> slow;
    std::thread racer([&] { slow.emplace(sign_in(ADA, ADA_PASSWORD)); });
    wait_for_login_request(1);
    auto fast = sign_in(BEA, BEA_PASSWORD);
    racer.join();
    ASSERT_TRUE(fast) << fast.error();
    ASSERT_TRUE(slow);
    ASSERT_FALSE(*slow);
    EXPECT_EQ(slow->error(), authority::AUTHORITY_CHANGED);
    EXPECT_EQ(account_state().account_id, 8);
    settle();
    expect_ledger_settled();
}

TEST_F(SignOutTest, SignOutDuringALoginKeepsTheWorkspaceSignedOut) {
    ASSERT_TRUE(sign_in(ADA, ADA_PASSWORD));
    m_service->fail_next(Route::login, Fault::delay_by(std::chrono::milliseconds(1500)));
    std::optional<Result<workspace::AppState>> slow;
    std::thread racer([&] { slow.emplace(sign_in(BEA, BEA_PASSWORD)); });
    wait_for_login_request(2);
    auto signed_out = sign_out();
    racer.join();
    ASSERT_TRUE(signed_out) << signed_out.error();
    ASSERT_TRUE(slow);
    ASSERT_FALSE(*slow);
    EXPECT_EQ(slow->error(), authority::AUTHORITY_CHANGED);
    EXPECT_FALSE(account_state().signed_in);
    EXPECT_FALSE(stored_session());
    settle();
    expect_ledger_settled();
    EXPECT_EQ(m_service->live_session_count(), 0u);
}

}  // namespace sign_out_test
}  // namespace talix::accounts::sign_in::test
