// The completion of a sign-in against the real workspace (SQLite, keyring)
// and a loopback HTTPS token endpoint that counts exchanges: the pasted code,
// the listener's callback, the retry that finds its token already stored,
// a commit refused by a moved revision, failures persisted as the error
// state, racing completions that exchange once, and the reconciliation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "background/companion.h"
#include "base/unique_fd.h"
#include "common/ids.h"
#include "oauth_fixture.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "providers/oauth/commands.h"
#include "providers/oauth/completion.h"
#include "providers/oauth/listener_registry.h"
#include "providers/oauth/poll.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_state.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/http_server.h"
#include "workspace/database.h"

namespace talix::providers::oauth {
namespace completion_test {

constexpr std::int64_t ACCOUNT = 7;

class OAuthCompletionTest : public test::OAuthStorageTest {
protected:
    void SetUp() override {
        OAuthStorageTest::SetUp();
        if (HasFatalFailure()) return;
        auto server = talix::test::HttpServer::start_https(talix::test::respond_with(
            [this](const talix::test::HttpRequest& request) {
                ++m_exchanges;
                if (m_slow_exchange) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (request.body.find("code=good-code") == std::string::npos) {
                    return talix::test::HttpResponse{400, {}, R"({"error":"invalid_grant","error_description":"Code expired"})"};
                }
                return talix::test::HttpResponse{
                    200, {}, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"token_type":"Bearer"})"};
            }));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_env.set("TALIX_OPENAI_OAUTH_URL", "https://127.0.0.1:" + std::to_string(m_server->port()));
        m_env.set("TALIX_OPENAI_OAUTH_CA_FILE", m_server->ca_file().string());
        auto initialized = workspace::initialize_workspace_at(root());
        ASSERT_TRUE(initialized) << initialized.error();
        auto port = talix::test::free_loopback_port();
        ASSERT_TRUE(port);
        m_port = *port;
        sign_in();
        start_attempt("state-1");
    }
    void TearDown() override {
        stop_all_oauth_callback_listeners();
        OAuthStorageTest::TearDown();
    }

    void sign_in(std::int64_t revision = 1) {
        auto connection = db();
        ASSERT_TRUE(connection.execute(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
            "updated_at) VALUES ('default', 'active', ?1, 'cred', 'm', 1, '2026-01-01T00:00:00Z')",
            ACCOUNT));
        ASSERT_TRUE(connection.execute(
            "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
            "transition_state, updated_at) VALUES ('default', ?1, ?2, 'active', '2026-01-01T00:00:00Z')",
            "account." + std::to_string(ACCOUNT), revision));
    }

    // An OAuth setup of OpenAI pending on `state`, as the setup leaves it.
    void start_attempt(const std::string& state, std::uint64_t expires = 0) {
        m_pending = ProviderOAuthPendingSecret{};
        m_pending.provider = "openai";
        m_pending.owner_account_id = ACCOUNT;
        m_pending.token_url = m_server->url("/oauth/token");
        m_pending.client_id = "client-1";
        m_pending.redirect_uri = "http://localhost:" + std::to_string(m_port) + "/auth/callback";
        m_pending.code_verifier = "verifier-1";
        m_pending.code_challenge = oauth_code_challenge("verifier-1");
        m_pending.state = state;
        m_pending.created_at_epoch_ms = now_epoch_millis();
        m_pending.expires_at_epoch_ms = expires != 0 ? expires : now_epoch_millis() + 600000;
        m_pending.oauth_flow = "authorization_code";
        const std::string ref = provider_oauth_pending_id(ACCOUNT, "openai", state);
        ASSERT_TRUE(store_provider_oauth_pending(ref, m_pending));
        auto connection = db();
        auto current = load_provider_state_for_account(connection, ACCOUNT);
        ASSERT_TRUE(current) << current.error();
        ProviderSetupState next = *current;
        next.configured = false;
        next.provider = "openai";
        next.method = "oauth";
        next.owner_account_id = ACCOUNT;
        next.credential_ref = ref;
        next.oauth_auth_url = "https://127.0.0.1/oauth/authorize";
        next.status = "oauth_pending";
        next.state_revision = current->state_revision + 1;
        next.updated_at = now_rfc3339();
        ASSERT_TRUE(upsert_provider_state(connection, next));
    }

    std::string callback(const std::string& code) const {
        return "http://localhost:" + std::to_string(m_port) + "/auth/callback?code=" + code + "&state=" + m_pending.state;
    }

    ProviderSetupState stored_state() {
        auto connection = db();
        auto state = load_provider_state_for_account(connection, ACCOUNT);
        if (!state) throw std::runtime_error(state.error());
        return *state;
    }

    ProviderAuthorityLease lease() {
        auto connection = db();
        auto captured = capture_provider_authority(connection);
        if (!captured) throw std::runtime_error(captured.error());
        return *captured;
    }

    std::unique_ptr<talix::test::HttpServer> m_server;
    std::atomic<int> m_exchanges{0};
    std::atomic<bool> m_slow_exchange{false};
    std::uint16_t m_port = 0;
    ProviderOAuthPendingSecret m_pending;
};

TEST_F(OAuthCompletionTest, PastedCallbackConnectsTheProvider) {
    auto state = complete_provider_oauth("  " + callback("good-code") + "\n");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(m_exchanges.load(), 1);
    EXPECT_EQ(state->provider["status"], "oauth_connected");
    EXPECT_EQ(state->provider["assistantAvailable"], true);
    EXPECT_EQ(state->provider["configured"], true);
    EXPECT_TRUE(state->provider["oauthAuthUrl"].is_null());
    const std::string token_ref = provider_oauth_token_id(ACCOUNT, "openai", "state-1");
    EXPECT_EQ(stored_state().credential_ref, token_ref);
    auto token = load_and_validate_provider_oauth_token(token_ref);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ((*token)["_talix"]["provider"], "openai");
    auto pending = load_provider_oauth_pending(provider_oauth_pending_id(ACCOUNT, "openai", "state-1"));
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), "Pending OAuth secret is not available.");
    // No secret reaches the receipts.
    auto connection = db();
    auto proofs = connection.prepare("SELECT group_concat(proof, '|') FROM receipts");
    ASSERT_TRUE(proofs);
    auto text = proofs->query_one([](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(text && *text);
    EXPECT_EQ((*text)->find("at-1"), std::string::npos);
    EXPECT_NE((*text)->find("token_ref=" + token_ref), std::string::npos);
    // The attempt is over: a second paste finds nothing pending.
    EXPECT_FALSE(complete_provider_oauth(callback("good-code")));
    EXPECT_EQ(m_exchanges.load(), 1);
}

TEST_F(OAuthCompletionTest, PastedCodeTakesTheClaimAndReleasesItOnFailure) {
    EXPECT_EQ(try_claim_oauth_completion(m_pending).value_or(false), true);  // a poll is completing
    auto busy = complete_provider_oauth(callback("good-code"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "This provider sign-in is already being completed. Wait for it to finish.");
    EXPECT_EQ(m_exchanges.load(), 0);
    stop_oauth_callback_listener(m_pending.provider, m_pending.owner_account_id, m_pending.state);

    auto refused = complete_provider_oauth(callback("bad-code"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid_grant: Code expired (400 Bad Request)");
    EXPECT_FALSE(oauth_completion_is_claimed(m_pending));  // the user may paste again
    EXPECT_EQ(stored_state().status, "oauth_pending");    // the command persists nothing
    auto pasted = complete_provider_oauth(callback("good-code"));
    ASSERT_TRUE(pasted) << pasted.error();
}

TEST_F(OAuthCompletionTest, RetryAfterARefusedCommitReusesTheStoredToken) {
    const auto captured = lease();
    start_attempt("state-1");  // the setup moved on: the captured revision is stale
    auto refused = complete_provider_oauth_with_pending_and(root(), captured, m_pending, callback("good-code"),
                                                            OAuthCompletionSteps::production());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().phase, OAuthCompletionError::Phase::bookkeeping);
    EXPECT_TRUE(refused.error().message.starts_with("provider_state_changed:")) << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with(
        " The account-bound OAuth token was retained for an idempotent retry."));
    EXPECT_EQ(m_exchanges.load(), 1);
    const std::string token_ref = provider_oauth_token_id(ACCOUNT, "openai", "state-1");
    ASSERT_TRUE(load_and_validate_provider_oauth_token(token_ref));

    auto retried = complete_provider_oauth_with_pending_and(root(), lease(), m_pending, callback("good-code"),
                                                            OAuthCompletionSteps::production());
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(m_exchanges.load(), 1);  // no second exchange of the code
    EXPECT_EQ(stored_state().status, "oauth_connected");
}

TEST_F(OAuthCompletionTest, FailuresArePersistedWithTheirPhase) {
    auto failed = complete_provider_oauth_attempt(root(), lease(), m_pending, callback("bad-code"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().phase, OAuthCompletionError::Phase::exchange);
    const auto state = stored_state();
    EXPECT_EQ(state.status, "oauth_error");
    EXPECT_EQ(state.oauth_error, "invalid_grant: Code expired (400 Bad Request)");
    EXPECT_FALSE(state.credential_ref);
    auto connection = db();
    auto proof = connection.prepare("SELECT proof FROM receipts WHERE action = 'Complete Provider OAuth'");
    ASSERT_TRUE(proof);
    auto text = proof->query_one([](const storage::Statement& r) { return r.column_text(0); });
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text, "account_ref=account.7\nmethod=oauth\nphase=exchange_error\nraw_secrets_logged=false");

    // A replacement sign-in that fails keeps the previous connection.
    start_attempt("state-2");
    m_pending.previous_credential_ref = provider_oauth_token_id(ACCOUNT, "openai", "old");
    auto expired = m_pending;
    expired.expires_at_epoch_ms = 0;
    auto kept = complete_provider_oauth_attempt(root(), lease(), expired, callback("good-code"));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, "Pending OAuth transaction expired.");
    const auto after = stored_state();
    EXPECT_EQ(after.status, "oauth_connected");
    EXPECT_TRUE(after.assistant_available);
    EXPECT_EQ(after.credential_ref, m_pending.previous_credential_ref);
    EXPECT_TRUE(after.oauth_error->starts_with(
        "The replacement OpenAI sign-in failed; the previous working connection remains active. "));
}

TEST_F(OAuthCompletionTest, ListenerPollAndPasteRacingExchangeOnce) {
    m_slow_exchange = true;
    ASSERT_TRUE(ensure_oauth_callback_listener(m_pending));
    std::string reply;
    std::thread browser([&] {
        UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request = "GET /auth/callback?code=good-code&state=state-1 HTTP/1.1\r\nHost: localhost:" +
                                    std::to_string(m_port) + "\r\n\r\n";
        ASSERT_EQ(send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char buffer[2048];
        ssize_t n = 0;
        pollfd p{fd.get(), POLLIN, 0};
        while (poll(&p, 1, 30000) > 0 && (n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
    });
    // Paste and poll while the listener is exchanging.
    std::vector<std::thread> racers;
    std::atomic<int> paste_ok{0};
    for (int i = 0; i < 3; ++i) {
        racers.emplace_back([&] {
            if (complete_provider_oauth(callback("good-code"))) ++paste_ok;
        });
    }
    browser.join();
    for (auto& t : racers) t.join();
    EXPECT_EQ(m_exchanges.load(), 1);
    EXPECT_EQ(stored_state().status, "oauth_connected");
    EXPECT_LE(paste_ok.load(), 1);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK") || paste_ok.load() == 1) << reply.substr(0, 40);
}

// The listener's own completion answers no command: it tells the windows
// through the handle registered at start-up, once, and only when it
// connected.
TEST_F(OAuthCompletionTest, AListenerCompletionTellsTheRegisteredWindowsOnce) {
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    auto main = app->open_window("main");
    background::register_background_app(app);
    ASSERT_EQ(background::background_app(), app) << "another handle was registered first in this process";
    const ProviderOAuthCallbackRecord record{
        .provider = "openai",
        .owner_account_id = ACCOUNT,
        .state = "state-1",
        .callback_url = callback("good-code"),
        .error = std::nullopt,
        .received_at = now_rfc3339(),
    };
    auto completed = complete_provider_oauth_from_callback(m_pending, record);
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ(stored_state().status, "oauth_connected");
    auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "provider://oauth-completed");
    EXPECT_EQ(events[0].payload.dump(), R"({"status":"finished"})");
    EXPECT_EQ(main->shows(), 1);

    // The same callback again finds nothing pending: no second word.
    auto again = complete_provider_oauth_from_callback(m_pending, record);
    EXPECT_FALSE(again);
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_EQ(m_exchanges.load(), 1);
}

TEST_F(OAuthCompletionTest, ReconciliationTable) {
    {
        SCOPED_TRACE("valid pending, no listener at start-up");
        auto connection = db();
        auto status = reconcile_provider_oauth_runtime(connection);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->oauth_expires_at_epoch_ms, m_pending.expires_at_epoch_ms);
        EXPECT_FALSE(status->oauth_listener_ready);
        EXPECT_FALSE(status->oauth_error);
    }
    {
        SCOPED_TRACE("pending record gone");
        ASSERT_TRUE(delete_provider_oauth_pending(provider_oauth_pending_id(ACCOUNT, "openai", "state-1")));
        const auto before = stored_state().state_revision;
        auto connection = db();
        auto status = reconcile_provider_oauth_runtime(connection);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->oauth_error, "Pending OAuth secret is not available. Start a new provider login.");
        EXPECT_EQ(stored_state().status, "oauth_pending");
        EXPECT_EQ(stored_state().state_revision, before + 1);
        ASSERT_TRUE(reconcile_provider_oauth_runtime(connection));
        EXPECT_EQ(stored_state().state_revision, before + 1);  // nothing written twice
    }
    {
        SCOPED_TRACE("expired");
        start_attempt("state-3", 1);
        auto connection = db();
        auto status = reconcile_provider_oauth_runtime(connection);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->oauth_error, "Provider login expired. Start a new login to continue.");
        EXPECT_EQ(stored_state().status, "oauth_error");
        EXPECT_FALSE(stored_state().credential_ref);
    }
    {
        SCOPED_TRACE("connected token unreadable");
        auto connection = db();
        auto current = load_provider_state_for_account(connection, ACCOUNT);
        ASSERT_TRUE(current);
        ProviderSetupState next = *current;
        next.status = "stored_unverified";
        next.credential_ref = provider_oauth_token_id(ACCOUNT, "openai", "missing");
        next.state_revision += 1;
        ASSERT_TRUE(upsert_provider_state(connection, next));
        ASSERT_TRUE(store_and_verify_provider_oauth_token(
            *next.credential_ref, *json::parse_strict(R"({"access_token":"a"})")));
        ASSERT_TRUE(connection.exec("UPDATE provider_oauth_sealed_secrets SET revision = revision + 5"));
        auto status = reconcile_provider_oauth_runtime(connection);
        ASSERT_TRUE(status) << status.error();
        ASSERT_TRUE(status->oauth_error);
        EXPECT_TRUE(status->oauth_error->starts_with("Stored OAuth token is unavailable or unreadable: Unable to "
                                                     "decrypt the saved OAuth secret: "));
        EXPECT_EQ(stored_state().status, "oauth_error");
        EXPECT_EQ(stored_state().credential_ref, next.credential_ref);
    }
}

TEST_F(OAuthCompletionTest, CommandsThroughTheDispatcher) {
    auto states = std::make_shared<dispatcher::StateRegistry>();
    auto app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue main;
    auto executor = std::make_shared<dispatcher::PoolExecutor>(dispatcher::PoolExecutor::Options{1, 1},
                                                               [&](dispatcher::Task task) { main.post(std::move(task)); });
    // What starts or completes an attempt keeps its order in the provider
    // setup lane; the poll, its finalisation, the cancel and the recovery
    // refresh are fenced by their lease and never wait behind it.
    for (const auto& entry : command_table()) {
        SCOPED_TRACE(entry.name);
        const bool in_lane = entry.name == "complete_provider_oauth" ||
                             entry.name == "open_provider_oauth_authorization" ||
                             entry.name == "open_provider_oauth_in_browser";
        EXPECT_EQ(entry.execution,
                  in_lane ? dispatcher::ExecutionKind::lane : dispatcher::ExecutionKind::blocking_pool);
        EXPECT_EQ(entry.lane, in_lane ? dispatcher::lanes::PROVIDER_SETUP : "");
    }
    auto created = dispatcher::Dispatcher::create({command_table()}, states, executor);
    ASSERT_TRUE(created) << created.error();
    const auto call = [&](const std::string& name, const json::Value& arguments) {
        auto answers = dispatcher::testing::call_and_wait(*created, main, name, arguments, app);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? std::make_pair(false, std::string()) :
                                 std::make_pair(answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value.dump());
    };
    const auto missing = call("complete_provider_oauth", {{"input", json::Value::object()}});
    EXPECT_FALSE(missing.first);
    EXPECT_NE(missing.second.find("missing field `codeOrCallback`"), std::string::npos) << missing.second;
    EXPECT_EQ(m_exchanges.load(), 0);

    const auto refreshed = call("refresh_provider_recovery_state", json::Value::object());
    ASSERT_TRUE(refreshed.first) << refreshed.second;
    EXPECT_NE(refreshed.second.find("\"oauthListenerReady\":false"), std::string::npos);

    const auto completed = call("complete_provider_oauth", {{"input", {{"codeOrCallback", callback("good-code")}}}});
    ASSERT_TRUE(completed.first) << completed.second;
    EXPECT_NE(completed.second.find("\"status\":\"oauth_connected\""), std::string::npos);
    executor->shutdown();
}

TEST_F(OAuthCompletionTest, PollWaitsThenCompletesAStoredCallback) {
    auto waiting = poll_provider_oauth_callback();
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(waiting->phase, "waiting");
    EXPECT_FALSE(waiting->retryable);
    EXPECT_TRUE(waiting->message.starts_with("Waiting for the provider callback."));
    EXPECT_EQ(waiting->state.provider["oauthListenerReady"], true);
    EXPECT_EQ(waiting->state.provider["oauthExpiresAtEpochMs"], m_pending.expires_at_epoch_ms);
    EXPECT_TRUE(oauth_callback_listener_is_ready(m_pending));

    // The sign-in window stored the callback; two polls race for it.
    ASSERT_TRUE(store_provider_oauth_callback({.provider = "openai", .owner_account_id = ACCOUNT, .state = "state-1",
                                               .callback_url = callback("good-code"), .error = std::nullopt,
                                               .received_at = now_rfc3339()}));
    m_slow_exchange = true;
    Result<ProviderOAuthPollResult> first = fail("not run"), second = fail("not run");
    std::thread a([&] { first = poll_provider_oauth_callback(); });
    std::thread b([&] { second = poll_provider_oauth_callback(); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(m_exchanges.load(), 1);
    EXPECT_TRUE(first->phase == "connected" || second->phase == "connected") << first->phase << " " << second->phase;
    EXPECT_EQ(stored_state().status, "oauth_connected");
    EXPECT_FALSE(oauth_callback_listener_is_ready(m_pending));
    auto after = poll_provider_oauth_callback();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->phase, "connected");
    EXPECT_EQ(after->message, "OAuth token is securely persisted, readable, and TALIX Core is ready.");
}

TEST_F(OAuthCompletionTest, PollPersistsAProviderErrorAndReportsIt) {
    ASSERT_TRUE(store_provider_oauth_callback({.provider = "openai", .owner_account_id = ACCOUNT, .state = "state-1",
                                               .callback_url = std::nullopt,
                                               .error = "OAuth provider returned access_denied: No",
                                               .received_at = now_rfc3339()}));
    auto polled = poll_provider_oauth_callback();
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ(polled->phase, "exchange_error");
    EXPECT_EQ(polled->message, "OAuth provider returned access_denied: No");
    EXPECT_TRUE(polled->retryable);
    EXPECT_EQ(m_exchanges.load(), 0);
    auto again = poll_provider_oauth_callback();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->phase, "credential_error");  // the poll's column for a stored error
    EXPECT_EQ(again->message, "OAuth provider returned access_denied: No");
}

TEST_F(OAuthCompletionTest, InvalidationFallsBackToTheReferenceAlone) {
    const std::string pending_ref = provider_oauth_pending_id(ACCOUNT, "openai", "state-1");
    const std::string token_ref = provider_oauth_token_id(ACCOUNT, "openai", "state-1");
    ASSERT_TRUE(store_provider_oauth_callback({.provider = "openai", .owner_account_id = ACCOUNT, .state = "state-1",
                                               .callback_url = callback("c"), .error = std::nullopt,
                                               .received_at = now_rfc3339()}));
    ASSERT_TRUE(store_and_verify_provider_oauth_token(token_ref, *json::parse_strict(R"({"access_token":"a"})")));
    // The pending record is unreadable: the second pass still clears the rest.
    {
        auto connection = db();
        ASSERT_TRUE(connection.exec(
            "UPDATE provider_oauth_sealed_secrets SET revision = revision + 9 WHERE secret_kind = 'pending'"));
    }
    ASSERT_TRUE(invalidate_pending_provider_oauth_attempt(stored_state()));
    EXPECT_EQ(row_count(), 0);

    auto state = stored_state();
    state.credential_ref = "account:7:provider:openai:oauth-pending:";
    auto no_state = invalidate_pending_provider_oauth_attempt(state);
    ASSERT_FALSE(no_state);
    EXPECT_EQ(no_state.error(), "Pending OAuth credential reference has no transaction state.");
    state.credential_ref.reset();
    auto missing = invalidate_pending_provider_oauth_attempt(state);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Pending OAuth credential reference is missing.");
}

TEST_F(OAuthCompletionTest, CancelRemovesTheAttemptOnce) {
    ASSERT_TRUE(ensure_oauth_callback_listener(m_pending));
    auto cancelled = cancel_provider_oauth_attempt();
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_NE(stored_state().status, "oauth_pending");
    EXPECT_FALSE(oauth_callback_listener_is_ready(m_pending));
    EXPECT_EQ(row_count(), 0);
    auto connection = db();
    auto receipts = connection.prepare("SELECT count(*) FROM receipts WHERE action = 'Cancel Provider Login'");
    ASSERT_TRUE(receipts);
    auto count = receipts->query_one([](const storage::Statement& r) { return r.column_int64(0); });
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(**count, 1);
    // A second cancel finds nothing pending and writes nothing.
    ASSERT_TRUE(cancel_provider_oauth_attempt());
    auto again = receipts->query_one([](const storage::Statement& r) { return r.column_int64(0); });
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, 1);
}

TEST_F(OAuthCompletionTest, KilledBetweenTokenStoreAndCommitRetriesWithoutASecondExchange) {
    auto env = m_keyring->child_environment();
    env.emplace_back("TALIX_OS_WORKSPACE_ROOT", root().string());
    env.emplace_back("TALIX_OPENAI_OAUTH_URL", "https://127.0.0.1:" + std::to_string(m_server->port()));
    env.emplace_back("TALIX_OPENAI_OAUTH_CA_FILE", m_server->ca_file().string());
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_PROVIDERS_OAUTH_CRASH_HELPER), callback("good-code")},
        "provider_oauth.token_stored", failpoint::Action::exit, env);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(m_exchanges.load(), 1);
    EXPECT_EQ(stored_state().status, "oauth_pending");  // nothing committed
    ASSERT_TRUE(load_and_validate_provider_oauth_token(provider_oauth_token_id(ACCOUNT, "openai", "state-1")));

    auto retried = complete_provider_oauth(callback("good-code"));
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(m_exchanges.load(), 1);  // the code was spent once
    EXPECT_EQ(stored_state().status, "oauth_connected");
}

// A cancel commits the state before it removes the attempt's records; a
// process killed in between leaves the records with a staged clean-up row,
// which the start-up's reconciliation finishes. A staged row whose attempt
// the state still names (a cancel that never committed) is left alone.
TEST_F(OAuthCompletionTest, KilledBetweenACancelsCommitAndItsInvalidationLeavesNothingPendingAfterRestart) {
    const std::string pending_ref = provider_oauth_pending_id(ACCOUNT, "openai", "state-1");
    ASSERT_TRUE(store_provider_oauth_callback(ProviderOAuthCallbackRecord{
        .provider = "openai",
        .owner_account_id = ACCOUNT,
        .state = "state-1",
        .callback_url = callback("good-code"),
        .error = std::nullopt,
        .received_at = now_rfc3339(),
    }));
    const auto count = [&](const std::string& sql) {
        auto connection = db();
        auto value = connection.query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        if (!value || !*value) throw std::runtime_error("count");
        return **value;
    };
    const auto cleanup_status = [&]() -> std::string {
        auto connection = db();
        auto value = connection.query_one(
            "SELECT status FROM provider_cleanup_status WHERE owner_account_id = ?1 AND credential_ref = ?2",
            [](const storage::Statement& r) { return r.column_text(0); }, ACCOUNT, pending_ref);
        if (!value) throw std::runtime_error(value.error());
        return value->value_or("none");
    };
    const auto reconcile = [&] {
        auto connection = db();
        auto status = reconcile_provider_oauth_runtime(connection);
        ASSERT_TRUE(status) << status.error();
    };

    // A staged row for the attempt the state still names changes nothing.
    {
        auto connection = db();
        ASSERT_TRUE(stage_provider_cleanup(connection, stored_state()));
    }
    reconcile();
    EXPECT_EQ(stored_state().status, "oauth_pending");
    EXPECT_EQ(row_count(), 2);  // the pending and the callback record
    EXPECT_EQ(cleanup_status(), "pending");

    auto env = m_keyring->child_environment();
    env.emplace_back("TALIX_OS_WORKSPACE_ROOT", root().string());
    auto stopped =
        talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_PROVIDERS_OAUTH_CRASH_HELPER), "--cancel"},
                                      "provider_oauth.cancel_committed", failpoint::Action::exit, env);
    ASSERT_TRUE(stopped) << stopped.error();
    // The cancel is committed; the attempt's records are still there.
    EXPECT_EQ(stored_state().status, "not_configured");
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Cancel Provider Login'"), 1);
    EXPECT_EQ(row_count(), 2);
    EXPECT_EQ(cleanup_status(), "pending");

    // The next start reconciles: nothing of the attempt is left, and the
    // staged row says so.
    reconcile();
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(cleanup_status(), "cleaned");
    EXPECT_EQ(stored_state().status, "not_configured");
    auto pending = load_provider_oauth_pending(pending_ref);
    EXPECT_FALSE(pending);
    // Nothing is committed again, and a second start has nothing to do.
    EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE action = 'Cancel Provider Login'"), 1);
    reconcile();
    EXPECT_EQ(cleanup_status(), "cleaned");
}

TEST(OAuthRecoveryTextTest, ActionableErrors) {
    EXPECT_EQ(oauth_recovery_actionable_error("Pending OAuth transaction expired. Start a new TALIX Core login."),
              "Provider login expired. Start a new login to continue.");
    EXPECT_EQ(oauth_recovery_actionable_error("OAuth callback port 1455 is unavailable"),
              "OAuth callback port 1455 is unavailable");
    EXPECT_EQ(oauth_recovery_actionable_error("Broken."), "Broken. Start a new provider login.");
    EXPECT_EQ(oauth_snapshot_warning(std::nullopt), std::nullopt);
    EXPECT_EQ(oauth_snapshot_warning("disk full"),
              "OAuth provider connected and token readback passed. Snapshot refresh will retry later: disk full");
}

}  // namespace completion_test
}  // namespace talix::providers::oauth
