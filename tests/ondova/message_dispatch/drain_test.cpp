// The desktop drain on a real database, keyring, memory account lease and
// Velmarr runtime whose Claude Code is the stand-in agent: the cases the
// drain blocks or fails by itself, the Velmarr path from the binding to the
// reply recorded by the run's end, a second pass while the turn runs, and a
// restart that cut the turn off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/poisonable_mutex.h"
#include "keyring/credential_store.h"
#include "accounts/account_authority.h"
#include "ondova/counting_keys.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/message_dispatch.h"
#include "ondova/velmarr_bridge.h"
#include "ruvek/integration.h"
#include "ruvek/provider/client.h"
#include "support/llama_server.h"
#include "dispatch_fixture.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "ondova/message_dispatch/dispatch.h"
#include "ondova/message_dispatch/execution.h"
#include "ondova/message_dispatch/terminal.h"
#include "ondova/velmarr_bridge/terminal_results.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "velmarr/runtime.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"
#include "velmarr/state/store.h"
#include "velmarr_runtime_fixture.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::message_dispatch {
namespace drain_test {

using namespace std::chrono_literals;
using testing::DispatchFixture;

constexpr std::string_view OWNER = "account.42";

class DrainTest : public DispatchFixture, protected velmarr_testing::StandinVelmarrWorkspace {
protected:
    void SetUp() override {
        // The fixture's database is the workspace's own, so the run's end
        // hook opens this very database.
        make_workspace_folder("talix-dispatch-root");
        if (HasFatalFailure()) return;
        require_keyring();
        initialize_workspace();
        if (HasFatalFailure()) return;
        DispatchFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        seed_conversation("velmarr");
        point_at_standin();
        write_store(true);
        start_runtime();
    }

    std::filesystem::path db_path() const override { return m_root / "system" / "talix.db"; }

    void TearDown() override {
        shut_down_runtime();
        DispatchFixture::TearDown();
    }

    // The Velmarr state file before start: the account's model, and its
    // execution selection when asked.
    void write_store(bool with_selection) {
        const auto paths = velmarr::StatePaths::under_workspace(m_root);
        std::filesystem::create_directories(paths.state_dir);
        velmarr::VelmarrStore store = velmarr::VelmarrStore::fresh();
        auto& model = velmarr::account_model_mut(store, OWNER);
        model.active_model_id = std::string(testing::SEAT_MODEL);
        if (with_selection)
            model.native_selection = velmarr::VelmarrExecutionSelection{"claude-code", std::string(testing::SEAT_MODEL)};
        ASSERT_TRUE(velmarr::persist_store(paths.state_file, store));
    }

    void start_runtime() { open_velmarr_runtime(db_path()); }

    Result<void> pass() { return pass_with(*m_keys); }

    Result<void> pass_with(crypto::ContinuityKeyStore& keys) {
        DrainServices services{db(), keys, *m_runtime, nullptr,
                               [](const velmarr::VelmarrTerminalResult& result) {
                                   return velmarr_bridge::record_velmarr_terminal_results({result});
                               }};
        return drain_message_dispatch_with(services);
    }

    // Waits (bounded) until the dispatch is no longer in `state`.
    std::string wait_past(std::string_view request_id, std::string_view state) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string now = dispatch_of(request_id);
        while (now.starts_with(std::string(state) + "|") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            now = dispatch_of(request_id);
        }
        return now;
    }

    // The session's user messages that carry the request.
    std::size_t asked(std::string_view session_id, std::string_view request_id) {
        std::size_t n = 0;
        (void)m_runtime->state().with_locked([&](velmarr::VelmarrStore& store) {
            const auto found = store.sessions.find(std::string(session_id));
            if (found == store.sessions.end()) return;
            for (const auto& event : found->second.events)
                if (event.value("kind", "") == "user_message" && event.value("requestId", "") == request_id) ++n;
        });
        return n;
    }

    std::string session_of(std::string_view request_id) {
        return text("SELECT coalesce(session_id, '') FROM ondova_message_dispatch WHERE request_id = '" +
                    std::string(request_id) + "'")
            .value_or("");
    }

    static std::string request_of(const messages::OndovaMessagesOutboxItem& item) {
        return item.event.payload.data.value("requestId", "");
    }
};

TEST_F(DrainTest, DispatchesTheUserMustFixAreBlockedAndCutOffProviderRunsFail) {
    const std::string attached = request_of(user_message("key.attached", "See this", {"attachment.a"}));
    const std::string provider = request_of(user_message("key.provider"));
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET state = 'accepted', runtime_id = 'provider', "
                             "owner_device_id = ?2, session_id = 'conversation.phone', model_id = 'gpt-test' "
                             "WHERE request_id = ?1",
                             provider, m_signing->identity.device_id));
    const std::string missing = request_of(user_message("key.missing"));
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET message_event_id = 'event.gone' WHERE request_id = ?1",
                             missing));
    const std::string other_device = request_of(user_message("key.elsewhere"));
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET owner_device_id = 'device.other', state = 'assigned' "
                             "WHERE request_id = ?1",
                             other_device));
    // With neither an execution selection nor a default model of a coding
    // runtime, a fresh dispatch waits for the user.
    ASSERT_TRUE(m_runtime->state().with_locked([](velmarr::VelmarrStore& store) {
        auto& model = velmarr::account_model_mut(store, OWNER);
        model.native_selection.reset();
        model.active_model_id = "no-such-model";
    }));
    const std::string unselected = request_of(user_message("key.unselected"));

    ASSERT_TRUE(pass());
    struct Case {
        std::string request;
        std::string prefix;
    };
    const Case cases[] = {
        {attached, "blocked|" + std::string(DETAIL_DESKTOP_ATTACHMENTS) + "|-|-|-|-"},
        {provider, "failed|" + std::string(DETAIL_PROVIDER_INTERRUPTED) + "|"},
        {missing, "pending||-|-|-|-"},
        {other_device, "assigned||device.other|-|-|-"},
        {unselected, "blocked|" + std::string(DETAIL_NO_SELECTION) + "|-|-|-|-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_TRUE(dispatch_of(c.request).starts_with(c.prefix)) << dispatch_of(c.request);
    }
    EXPECT_EQ(replies_to(provider), 0);
}

using ::talix::ondova::key_counting::CountingKeys;

// A pass that finds no dispatch waiting (as every background sync's does
// once the phone's messages are answered) opens none of the outbox's sealed
// items: its cost does not grow with the messages sent.
TEST_F(DrainTest, APassWithNothingWaitingOpensNoSealedOutboxItem) {
    const std::string attached = request_of(user_message("key.attached", "See this", {"attachment.a"}));
    CountingKeys first(*m_keys);
    ASSERT_TRUE(pass_with(first));
    ASSERT_TRUE(dispatch_of(attached).starts_with("blocked|")) << dispatch_of(attached);
    EXPECT_GT(first.loads, 0);
    CountingKeys idle(*m_keys);
    ASSERT_TRUE(pass_with(idle));
    EXPECT_EQ(idle.loads, 0);
    EXPECT_TRUE(dispatch_of(attached).starts_with("blocked|" + std::string(DETAIL_DESKTOP_ATTACHMENTS)))
        << dispatch_of(attached);
}

TEST_F(DrainTest, AVelmarrTurnIsBoundQueuedAndItsAnswerRecordedWhenTheRunEnds) {
    const std::string request = request_of(user_message("key.velmarr"));
    ASSERT_TRUE(pass());
    const std::string session = session_of(request);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(text("SELECT talix_session_id FROM velmarr_thread_bindings WHERE conversation_id = 'conversation.phone'"),
              session);
    const std::string done = wait_past(request, "accepted");
    EXPECT_EQ(done, "completed|Velmarr replied.|" + m_signing->identity.device_id + "|" + session + "|" +
                        std::string(testing::SEAT_RUNTIME) + "|" + std::string(testing::SEAT_MODEL));
    EXPECT_EQ(replies_to(request), 1);
    // A final dispatch is not selected again.
    ASSERT_TRUE(pass());
    EXPECT_EQ(replies_to(request), 1);
    EXPECT_EQ(asked(session, request), 1u);
}

// Regression: a user who set Velmarr's default model but never chose the
// execution route was told "Choose a runtime and model in Velmarr" for every
// desktop message, with the coding tool ready.
TEST_F(DrainTest, WithoutAStoredRouteTheDefaultModelAnswers) {
    ASSERT_TRUE(m_runtime->state().with_locked(
        [](velmarr::VelmarrStore& store) { velmarr::account_model_mut(store, OWNER).native_selection.reset(); }));
    const std::string request = request_of(user_message("key.default"));
    ASSERT_TRUE(pass());
    const std::string session = session_of(request);
    ASSERT_FALSE(session.empty()) << dispatch_of(request);
    EXPECT_EQ(wait_past(request, "accepted"),
              "completed|Velmarr replied.|" + m_signing->identity.device_id + "|" + session + "|" +
                  std::string(testing::SEAT_RUNTIME) + "|" + std::string(testing::SEAT_MODEL));
    EXPECT_EQ(replies_to(request), 1);
}

TEST_F(DrainTest, ASecondPassDuringTheTurnSubmitsTheSameRequestWithoutDoubling) {
    mode("slow");
    const std::string request = request_of(user_message("key.slow"));
    ASSERT_TRUE(pass());
    EXPECT_TRUE(dispatch_of(request).starts_with("accepted|" + std::string(DETAIL_VELMARR_ACCEPTED) + "|"));
    const std::string session = session_of(request);
    ASSERT_TRUE(pass());
    EXPECT_TRUE(dispatch_of(request).starts_with("accepted|")) << dispatch_of(request);
    EXPECT_EQ(session_of(request), session);
    EXPECT_EQ(asked(session, request), 1u);
    EXPECT_EQ(replies_to(request), 0);
}

// Regression: a second message of a conversation whose turn still ran
// failed the whole pass on the session's busy route, holding up every
// later dispatch until that turn ended.
TEST_F(DrainTest, AMessageBehindARunningTurnWaitsWithoutEndingThePass) {
    mode("slow");
    const std::string first = request_of(user_message("key.first"));
    const std::string second = request_of(user_message("key.second"));
    ASSERT_TRUE(pass());
    EXPECT_TRUE(dispatch_of(first).starts_with("accepted|")) << dispatch_of(first);
    EXPECT_TRUE(dispatch_of(second).starts_with("assigned|" + std::string(DETAIL_PLAN_REFUSED) + "|"))
        << dispatch_of(second);
    ASSERT_TRUE(pass());
    EXPECT_TRUE(dispatch_of(second).starts_with("assigned|" + std::string(DETAIL_PLAN_REFUSED) + "|"));
}

TEST_F(DrainTest, ATurnARestartCutOffFailsOnTheNextPass) {
    mode("slow");
    const std::string request = request_of(user_message("key.restart"));
    ASSERT_TRUE(pass());
    ASSERT_TRUE(dispatch_of(request).starts_with("accepted|"));
    // The program dies mid-turn: the state file as the running turn left
    // it, no run end recorded (the hook finds no workspace while this
    // runtime is stopped), then a start over the same workspace.
    const auto state_file = velmarr::StatePaths::under_workspace(m_root).state_file;
    const auto running = m_root_dir->path() / "state-while-running.json";
    std::filesystem::copy_file(state_file, running);
    m_env.set("TALIX_OS_WORKSPACE_ROOT", (m_root_dir->path() / "nowhere").string());
    shut_down_runtime();
    std::filesystem::copy_file(running, state_file, std::filesystem::copy_options::overwrite_existing);
    m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
    ASSERT_TRUE(dispatch_of(request).starts_with("accepted|"));
    start_runtime();
    ASSERT_TRUE(pass());
    EXPECT_TRUE(dispatch_of(request).starts_with("failed|" + std::string(DETAIL_VELMARR_FAILED) + "|"))
        << dispatch_of(request);
    EXPECT_EQ(replies_to(request), 0);
}

// The provider route: the persona's selection is the native provider, the
// account's verified OpenAI-style provider is the real llama-server on
// loopback with a tiny model, its key in the private keyring.
class ProviderPathTest : public DrainTest {
protected:
    static constexpr const char* CREDENTIAL = "account:42:provider:openai:secret-1";

    void SetUp() override {
        DrainTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!talix::test::LlamaServer::available()) GTEST_SKIP() << "this build has no llama-server";
        ASSERT_TRUE(m_runtime->state().with_locked([](velmarr::VelmarrStore& store) {
            velmarr::account_model_mut(store, OWNER).native_selection =
                velmarr::VelmarrExecutionSelection{"provider", "gpt-5.4"};
        }));
        // The account's service session, which the assistant's store checks.
        auto session = talix::test::sign_in_workspace_account(db(), 42);
        ASSERT_TRUE(session) << session.error();
        auto production = ruvek::integration::RuvekCommandState::production(m_root, nullptr);
        ASSERT_TRUE(production) << production.error();
        m_production = *production;
        ASSERT_TRUE(m_production->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL, "sk-local-test-key"));
        // The account's verified OpenAI setup, as a verification leaves it.
        ASSERT_TRUE(db().execute(
            "INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, "
            "credential_ref, status, assistant_available, state_revision, updated_at) "
            "VALUES ('default', 1, 'openai', 'api_key', 42, ?1, 'verified', 1, 1, '2026-01-01T00:00:00Z')",
            std::string(CREDENTIAL)));
        // The persona's canonical prompt is about 8,000 of the tiny model's tokens.
        auto server = talix::test::LlamaServer::start(12, 16384);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        ruvek::provider::ProviderEndpoints endpoints;
        endpoints.openai = m_server->base_url();
        m_ruvek = std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
            .workspace_root = m_root,
            .memory = m_memory,
            .field_cipher = m_production->field_cipher(),
            .credentials = m_production->credentials(),
            .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
            .validate_memory_session = true,
            .provider_endpoints = endpoints,
            .provider_state = {},
        });
    }

    Result<void> provider_pass(ruvek::integration::RuvekCommandState* ruvek) {
        DrainServices services{db(), *m_keys, *m_runtime, ruvek,
                               [](const velmarr::VelmarrTerminalResult& result) {
                                   return velmarr_bridge::record_velmarr_terminal_results({result});
                               }};
        return drain_message_dispatch_with(services);
    }

    std::shared_ptr<ruvek::integration::RuvekCommandState> m_production;
    std::shared_ptr<ruvek::integration::RuvekCommandState> m_ruvek;
    std::unique_ptr<talix::test::LlamaServer> m_server;
};

TEST_F(ProviderPathTest, TheProviderAnswersAndTheReplyCompletesTheDispatch) {
    const std::string request = request_of(user_message("key.provider"));
    // Without the Ruvek state the dispatch is left as it is.
    ASSERT_TRUE(provider_pass(nullptr));
    EXPECT_EQ(dispatch_of(request), "pending||-|-|-|-");

    ASSERT_TRUE(provider_pass(m_ruvek.get()));
    EXPECT_EQ(dispatch_of(request), "completed|Velmarr replied.|" + m_signing->identity.device_id +
                                        "|conversation.phone|provider|gpt-5.4");
    EXPECT_EQ(replies_to(request), 1);
    // The next pass finds nothing to do.
    ASSERT_TRUE(provider_pass(m_ruvek.get()));
    EXPECT_EQ(replies_to(request), 1);
}

TEST_F(ProviderPathTest, AStoppedServerFailsTheDispatchWithTheRoutesOwnSentence) {
    const std::string request = request_of(user_message("key.stopped"));
    m_server.reset();
    ASSERT_TRUE(provider_pass(m_ruvek.get()));
    EXPECT_EQ(dispatch_of(request),
              "failed|Velmarr could not reach the configured AI provider. Check Settings and try again.|" +
                  m_signing->identity.device_id + "|conversation.phone|provider|gpt-5.4");
    EXPECT_EQ(replies_to(request), 0);
}

TEST_F(ProviderPathTest, AProgramKilledDuringTheCallLeavesItAcceptedAndTheNextPassFailsIt) {
    const std::string request = request_of(user_message("key.killed"));
    ASSERT_TRUE(m_runtime->persist());  // the selection, for the helper's runtime
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_DISPATCH_CRASH_HELPER), m_root.string(), m_server->base_url()},
        "message_dispatch.provider_claimed", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(dispatch_of(request), "accepted|" + std::string(DETAIL_CONTACTING_PROVIDER) + "|" +
                                        m_signing->identity.device_id + "|conversation.phone|provider|gpt-5.4");
    ASSERT_TRUE(provider_pass(m_ruvek.get()));
    EXPECT_TRUE(dispatch_of(request).starts_with("failed|" + std::string(DETAIL_PROVIDER_INTERRUPTED) + "|"))
        << dispatch_of(request);
    EXPECT_EQ(replies_to(request), 0);
}

TEST_F(ProviderPathTest, AMessageMissingFromItsConversationEndsThePassBeforeTheClaim) {
    const std::string request = request_of(user_message("key.gone"));
    ASSERT_TRUE(db().execute("UPDATE ondova_continuity_messages SET tombstone = 1"));
    auto refused = provider_pass(m_ruvek.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DISPATCH_MESSAGE_NOT_IN_CONVERSATION);
    EXPECT_EQ(dispatch_of(request), "pending||-|-|-|-");
}

// Everything at once, on the real message-execution thread: drain
// requests as the doorbells ring them, the runtime's threads recording the
// turns they end, and a phone pulling and reporting on its own connection.
TEST_F(DrainTest, DrainRecordingsAndPullsAtOnceKeepEveryEndAndOneReplyEach) {
    ASSERT_TRUE(velmarr_bridge::install_velmarr_remote_turn_coordinator(m_runtime));
    ASSERT_EQ(velmarr_bridge::installed_velmarr_remote_runtime(), m_runtime);
    std::vector<std::string> velmarr_requests, phone_requests;
    for (int i = 0; i < 4; ++i) velmarr_requests.push_back(request_of(user_message("key.v" + std::to_string(i))));
    for (int i = 0; i < 4; ++i) {
        phone_requests.push_back(request_of(user_message("key.p" + std::to_string(i))));
        ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET target_agent_id = 'agent.phone' "
                                 "WHERE request_id = ?1",
                                 phone_requests.back()));
    }
    const auto open = [&] {
        auto connection = storage::Connection::open(db_path().string());
        EXPECT_TRUE(connection) << connection.error();
        EXPECT_TRUE(connection->apply_recipe());
        return std::move(*connection);
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::atomic<bool> done{false};
    std::atomic<bool> regressed{false};

    // The phone: pulls, then reports every dispatch it got as completed.
    std::thread phone([&] {
        auto connection = open();
        crypto::OsContinuityKeyStore keyring;
        crypto::OperationKeyCache keys(keyring);
        const auto captured = accounts::authority::active(connection);
        ASSERT_TRUE(captured) << captured.error();
        json::Value receipts = json::Value::array();
        while (!done && std::chrono::steady_clock::now() < deadline) {
            json::Value body = {{"protocolId", "talix.message-dispatch.v1"},
                                {"accountRef", "account.42"},
                                {"agentIds", {"agent.phone", "velmarr"}},
                                {"receipts", receipts}};
            auto pulled = pull_message_dispatch_for_authority(connection, keys, *captured, "device.phone", body);
            receipts = json::Value::array();
            if (pulled)
                for (const auto& r : (*pulled)["requests"])
                    receipts.push_back({{"requestId", r["requestId"]}, {"state", "completed"}});
            static_cast<void>(process_desktop_message_dispatch());
            std::this_thread::sleep_for(5ms);
        }
    });
    // A watcher: once a dispatch is seen final it must stay as it was.
    std::thread watcher([&] {
        auto connection = open();
        std::map<std::string, std::string> final_states;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            auto rows = connection.query_all(
                "SELECT request_id, state FROM ondova_message_dispatch",
                [](const storage::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; });
            if (rows)
                for (const auto& [request, state] : *rows) {
                    const auto seen = final_states.find(request);
                    if (seen != final_states.end() && seen->second != state) regressed = true;
                    if (state == "completed" || state == "failed") final_states.emplace(request, state);
                }
            std::this_thread::sleep_for(2ms);
        }
    });
    const auto all_final = [&] {
        return count("SELECT COUNT(*) FROM ondova_message_dispatch WHERE state NOT IN ('completed', 'failed')") == 0;
    };
    while (!all_final() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(process_desktop_message_dispatch());
        std::this_thread::sleep_for(10ms);
    }
    done = true;
    phone.join();
    watcher.join();
    EXPECT_TRUE(all_final()) << text("SELECT group_concat(request_id || ':' || state || ':' || detail, ' | ') FROM "
                                     "ondova_message_dispatch")
                                    .value_or("");
    EXPECT_FALSE(regressed);
    for (const auto& request : velmarr_requests) {
        SCOPED_TRACE(request);
        EXPECT_TRUE(dispatch_of(request).starts_with("completed|Velmarr replied.|")) << dispatch_of(request);
        EXPECT_EQ(replies_to(request), 1);
    }
    for (const auto& request : phone_requests) {
        SCOPED_TRACE(request);
        EXPECT_TRUE(dispatch_of(request).starts_with("completed|Ondova reported completed|device.phone|"));
        EXPECT_EQ(replies_to(request), 0);
    }
}

}  // namespace drain_test
}  // namespace talix::ondova::message_dispatch
