// The production binding with the subsystems' current operations: a whole
// start-up over a temporary workspace, driven only by the shell's three
// bindings.
#include "startup/production_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "memory/commands/authority.h"
#include "memory/commands/state.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "dispatcher/state_registry.h"
#include "startup/repair_status.h"
#include "ondova/identity.h"
#include "ondova/listener/listener.h"
#include "ruvek/local_engine/local_engine.h"
#include "support/keyring_session.h"
#include "support/workspace_sign_in.h"
#include "background/companion.h"

#include <libsecret/secret.h>
#include "support/scoped_env.h"
#include "test_app.h"

namespace talix::startup {
namespace production_steps_test {

class ProductionStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("TALIX_OS_WORKSPACE_ROOT")) m_saved_root = value;
        std::string pattern = (std::filesystem::temp_directory_path() / "talix-production-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_temp = pattern;
        setenv("TALIX_OS_WORKSPACE_ROOT", m_temp.c_str(), 1);
        // Start-up prepares the agents' folder in the home folder: a private one.
        if (const char* value = std::getenv("HOME")) m_saved_home = value;
        std::string home = (std::filesystem::temp_directory_path() / "talix-production-home-XXXXXX").string();
        ASSERT_NE(mkdtemp(home.data()), nullptr);
        m_home = home;
        setenv("HOME", m_home.c_str(), 1);
    }
    void TearDown() override {
        // What a start-up that got far enough began (the session's renewal,
        // the scheduler's worker reading m_states, ...) ends with the test,
        // as at the program's exit.
        testing::stop_started_workers();
        if (m_saved_root)
            setenv("TALIX_OS_WORKSPACE_ROOT", m_saved_root->c_str(), 1);
        else
            unsetenv("TALIX_OS_WORKSPACE_ROOT");
        if (m_saved_home)
            setenv("HOME", m_saved_home->c_str(), 1);
        else
            unsetenv("HOME");
        std::error_code ignored;
        std::filesystem::remove_all(m_temp, ignored);
        if (!m_home.empty()) std::filesystem::remove_all(m_home, ignored);
    }

    ShellBindings shell(Result<void> guard) {
        return {
            // The same folder in every test: the slot keeps the first one stored.
            [] { return std::optional<std::filesystem::path>("/opt/talix-os/resources"); },
            [this, guard] {
                ++m_guard_calls;
                return guard;
            },
            [this](bool enabled) { m_flag_writes.push_back(enabled); },
        };
    }

    std::filesystem::path m_temp;
    std::filesystem::path m_home;
    std::optional<std::string> m_saved_root;
    std::optional<std::string> m_saved_home;
    testing::TestApp m_app;
    dispatcher::StateRegistry m_states;
    int m_guard_calls = 0;
    std::vector<bool> m_flag_writes;
};

// The workspace initialisation keeps the continuity data key in the OS
// keyring, so a whole start-up runs against a real (throwaway) keyring.
TEST_F(ProductionStepsTest, StartsReadyWithTheRuvekVelmarrAndMemoryStatesRegistered) {
    auto keyring = talix::test::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();

    const StartupOutcome outcome = run_startup_sequence(production_startup_steps(shell({})), m_app, m_states);

    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(m_guard_calls, 1);
    EXPECT_EQ(m_flag_writes, std::vector<bool>{true});
    EXPECT_EQ(outcome.registered,
              (std::vector<RegisteredState>{RegisteredState::ruvek, RegisteredState::voice, RegisteredState::velmarr,
                                             RegisteredState::memory, RegisteredState::repair_status}));
    EXPECT_TRUE(std::filesystem::is_regular_file(m_temp / "coding" / "velmarr" / "state.json"));
    EXPECT_NE(m_states.get<ruvek::integration::RuvekCommandState>(), nullptr);
    // Nobody is signed in, so memory stays unbound.
    const auto memory = m_states.get<memory::commands::MemoryCommandState>();
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->active_account_ref().error(),
              "memory authorization denied: no active authenticated Corvantis account");
    EXPECT_TRUE(std::filesystem::is_directory(m_temp / "system" / "memory"));
    ASSERT_NE(m_states.get<WorkspaceRepairStatus>(), nullptr);
    EXPECT_EQ(*m_states.get<WorkspaceRepairStatus>(), finished_status({}));
    EXPECT_EQ(ruvek::local_engine::resource_dir(), std::filesystem::path("/opt/talix-os/resources"));

    // The first start made the installation identity, with its key in the keyring.
    auto database = talix::workspace::open_database(m_temp);
    ASSERT_TRUE(database) << database.error();
    auto identity = ondova::identity::load_ondova_installation_identity(*database);
    ASSERT_TRUE(identity) << identity.error();
    ASSERT_TRUE(identity->has_value());
    ondova::identity::OsOndovaSigningKeyStore store;
    EXPECT_TRUE(ondova::identity::validate_identity_key(**identity, store));
}

// An identity row whose signing key is not in the keyring: start-up goes on
// under the row's ids with the phone link off (its listener not started),
// says why in the repair status, and leaves the row as it was: no new
// identity is made in its place.
TEST_F(ProductionStepsTest, IdentityWithoutItsKeyringKeyStartsWithThePhoneLinkOff) {
    auto keyring = talix::test::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    auto initialized = talix::workspace::initialize_workspace_at(m_temp);
    ASSERT_TRUE(initialized) << initialized.error();
    const std::string planted =
        "INSERT INTO ondova_installation_identity VALUES ('default', 'installation.talix.x', "
        "'device.talix.desktop.x', 'runtime.talix.node.x', 'service.talix.continuity.x', 'Ed25519', "
        "'key.talix.desktop.x', 'value', 'thumbprint', 'TALIX_OS_CONTINUITY_IDENTITY', 'continuity-signing-x', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')";
    {
        auto database = talix::workspace::open_database(m_temp);
        ASSERT_TRUE(database) << database.error();
        auto inserted = database->exec(planted);
        ASSERT_TRUE(inserted) << inserted.error();
    }

    const StartupOutcome outcome = run_startup_sequence(production_startup_steps(shell({})), m_app, m_states);

    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(m_flag_writes, std::vector<bool>{true});
    ASSERT_NE(m_states.get<WorkspaceRepairStatus>(), nullptr);
    const WorkspaceRepairStatus status = *m_states.get<WorkspaceRepairStatus>();
    EXPECT_TRUE(status.required);
    const std::string line = std::string(PHONE_LINK_OFF_LINE_PREFIX) +
                             "identity_repair_required: installation signing key is missing from the OS keyring; "
                             "re-pair devices after identity repair";
    EXPECT_NE(std::find(status.details.begin(), status.details.end(), line), status.details.end())
        << ::testing::PrintToString(status.details);
    EXPECT_FALSE(ondova::listener::ondova_pairing_server_published());
    auto database = talix::workspace::open_database(m_temp);
    ASSERT_TRUE(database) << database.error();
    auto identity = ondova::identity::load_ondova_installation_identity(*database);
    ASSERT_TRUE(identity) << identity.error();
    ASSERT_TRUE(identity->has_value());
    EXPECT_EQ((*identity)->installation_id, "installation.talix.x");
}

TEST_F(ProductionStepsTest, GuardHeldElsewhereStopsStartUp) {
    const std::string guard_error =
        "TALIX OS could not acquire its local single-instance guard. Close the other TALIX OS process and try again.";

    const StartupOutcome outcome =
        run_startup_sequence(production_startup_steps(shell(fail(guard_error))), m_app, m_states);

    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(m_flag_writes, std::vector<bool>{false});
    ASSERT_NE(m_states.get<WorkspaceRepairStatus>(), nullptr);
    EXPECT_EQ(*m_states.get<WorkspaceRepairStatus>(), stopped_status(guard_error, WorkspaceMade::nothing));
}

// Without a Secret Service start-up stops at the keyring step, before
// anything is made: no agents' folder, workspace folder, profile registry or
// database. Both where the workspace would have been named by the variable
// and where the profile would have been made under the data folder. The
// cause says what to install.
TEST_F(ProductionStepsTest, NoSecretServiceStopsStartUpBeforeTheWorkspaceIsTouched) {
    auto bus = talix::test::EmptySessionBus::start();
    ASSERT_TRUE(bus) << bus.error();
    const std::filesystem::path named = m_temp / "named-workspace";
    const std::filesystem::path data = m_temp / "data";
    std::filesystem::create_directories(data);
    struct Case {
        const char* what;
        std::optional<std::string> workspace_variable;
    };
    const Case cases[] = {
        {"workspace named by the variable", named.string()},
        {"workspace of the active profile", std::nullopt},
    };
    talix::test::ScopedEnv env;
    env.set("XDG_DATA_HOME", data.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.workspace_variable)
            env.set("TALIX_OS_WORKSPACE_ROOT", *c.workspace_variable);
        else
            env.unset("TALIX_OS_WORKSPACE_ROOT");
        m_flag_writes.clear();
        dispatcher::StateRegistry states;

        const StartupOutcome outcome = run_startup_sequence(production_startup_steps(shell({})), m_app, states);

        EXPECT_FALSE(outcome.finished);
        EXPECT_EQ(outcome.registered, std::vector<RegisteredState>{RegisteredState::repair_status});
        EXPECT_EQ(m_flag_writes, std::vector<bool>{false});
        ASSERT_NE(states.get<WorkspaceRepairStatus>(), nullptr);
        EXPECT_EQ(*states.get<WorkspaceRepairStatus>(), stopped_status(std::string(KEYRING_MISSING_STOP), WorkspaceMade::nothing));
        EXPECT_FALSE(std::filesystem::exists(named));
        EXPECT_TRUE(std::filesystem::is_empty(data));
        EXPECT_TRUE(std::filesystem::is_empty(m_home)) << "the agents' folder was made";
    }
}

// A keyring that went away before the start (the daemon ended, the bus
// stayed) stops start-up at the same step, and the workspace named by the
// variable is not created.
TEST_F(ProductionStepsTest, KeyringGoneStopsStartUpAtTheKeyringStep) {
    auto keyring = talix::test::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    (*keyring)->stop_keyring_daemon();
    const std::filesystem::path named = m_temp / "named-workspace";
    talix::test::ScopedEnv env;
    env.set("TALIX_OS_WORKSPACE_ROOT", named.string());

    const StartupOutcome outcome = run_startup_sequence(production_startup_steps(shell({})), m_app, m_states);

    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(m_flag_writes, std::vector<bool>{false});
    ASSERT_NE(m_states.get<WorkspaceRepairStatus>(), nullptr);
    EXPECT_EQ(*m_states.get<WorkspaceRepairStatus>(), stopped_status(std::string(KEYRING_MISSING_STOP), WorkspaceMade::nothing));
    EXPECT_FALSE(std::filesystem::exists(named));
}

// Regression: a locked keyring answered the keyring step, so start-up made
// the agents' folder and the workspace and only then stopped, at the
// installation identity, with the bare "continuity_crypto.keyring_unavailable".
// It now stops at the keyring step (the unlock it asks for cannot be shown
// here, so the keyring stays locked), before either folder is made, and the
// cause says to unlock the keyring.
TEST_F(ProductionStepsTest, LockedKeyringStopsStartUpBeforeAnyFolderIsMade) {
    auto keyring = talix::test::KeyringSession::start_fresh();
    ASSERT_TRUE(keyring) << keyring.error();
    {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
        ASSERT_NE(service, nullptr) << (error != nullptr ? error->message : "no service");
        GList* all = secret_service_get_collections(service);
        EXPECT_GT(secret_service_lock_sync(service, all, nullptr, nullptr, &error), 0);
        g_list_free_full(all, g_object_unref);
        g_object_unref(service);
        ASSERT_EQ(error, nullptr) << error->message;
    }
    const std::filesystem::path named = m_temp / "named-workspace";
    talix::test::ScopedEnv env;
    env.set("TALIX_OS_WORKSPACE_ROOT", named.string());

    const StartupOutcome outcome = run_startup_sequence(production_startup_steps(shell({})), m_app, m_states);

    EXPECT_FALSE(outcome.finished);
    ASSERT_NE(m_states.get<WorkspaceRepairStatus>(), nullptr);
    EXPECT_EQ(*m_states.get<WorkspaceRepairStatus>(), stopped_status(std::string(KEYRING_LOCKED_STOP), WorkspaceMade::nothing));
    EXPECT_FALSE(std::filesystem::exists(named));
    EXPECT_FALSE(std::filesystem::exists(m_home / "TALIX OS"));
}

// Every file below `root` with its bytes, the database's shared-memory
// index left out (a reader may touch it).
std::map<std::string, std::string> tree_bytes(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().string().ends_with("-shm")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[std::filesystem::relative(entry.path(), root).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Regression: with a signed-in workspace from an earlier start and no
// keyring now, start-up stopped as it should, but closing its window and
// the exit then synchronised with the phone: the sync committed export rows
// to the workspace database (and, on a profile's workspace, rewrote the
// profile registry's last-active time).
TEST_F(ProductionStepsTest, AStartThatStopsOnAnExistingWorkspaceWritesNothingOnTheWayOut) {
    auto keyring = talix::test::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    {
        ASSERT_TRUE(talix::workspace::initialize_workspace_at(m_temp));
        auto database = talix::workspace::open_database(m_temp);
        ASSERT_TRUE(database) << database.error();
        auto signed_in = talix::test::sign_in_workspace_account(*database, 7);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }
    talix::workspace::wait_for_snapshot_writes();
    const auto before = tree_bytes(m_temp);
    (*keyring)->stop_keyring_daemon();

    const StartupOutcome outcome = run_startup_sequence(production_startup_steps(shell({})), m_app, m_states);
    ASSERT_FALSE(outcome.finished);
    EXPECT_FALSE(startup_finished());

    // The user closes the stop window; the program goes through its exit.
    EXPECT_EQ(background::handle_window_event(m_states, "main", background::WindowEvent::close_requested),
              background::WindowEventOutcome::pass);
    const ExitSteps exit = production_exit_steps();
    exit.synchronize_on_exit();
    exit.write_snapshot_files();
    exit.settle_storage();

    const auto after = tree_bytes(m_temp);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, bytes] : before) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.contains(name)) << "removed";
        EXPECT_TRUE(after.at(name) == bytes) << "rewritten";
    }
}

// A stop after an edit's commit, before the memory followed the new line:
// the account's binding at the next start retires the facts taken from the
// replaced words, and keeps those of a message still shown.
TEST_F(ProductionStepsTest, TheAccountsBindingFinishesALineChangeTheMemoryDidNotFollow) {
    auto keyring = talix::test::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    ASSERT_TRUE(talix::workspace::initialize_workspace_at(m_temp));
    auto database = talix::workspace::open_database(m_temp);
    ASSERT_TRUE(database) << database.error();
    ASSERT_TRUE(talix::test::sign_in_workspace_account(*database, 7));
    const StartupSteps steps = production_startup_steps(shell({}));
    auto memory = steps.memory_state({.root = m_temp,
                                      .memory_root = m_temp / "system" / "memory",
                                      .database_path = m_temp / "system" / "talix.db",
                                      .device_id = "device.desk",
                                      .runtime_id = "runtime.desk"});
    ASSERT_TRUE(memory) << memory.error();
    ASSERT_TRUE(steps.activate_memory_account(*memory, 7));
    auto ruvek = steps.ruvek_state(m_temp, *memory);
    ASSERT_TRUE(ruvek) << ruvek.error();
    auto account = steps.current_account(&*database);
    ASSERT_TRUE(account && *account);

    // Two questions, each captured by the memory as a run captures them.
    std::string conversation;
    std::vector<std::string> asked;
    for (const char* words : {"Call me Sam", "My task is to repair the garden fence."}) {
        auto run = (*ruvek)->with_active_store([&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
            std::optional<std::string> into;
            if (!conversation.empty()) into = conversation;
            return store.prepare_turn({.content = words, .conversation_id = into,
                                       .request_id = "req-" + std::to_string(asked.size()),
                                       .allow_memory_read = std::nullopt});
        });
        ASSERT_TRUE(run) << run.error();
        const auto& queued = std::get<ruvek::types::QueuedRun>(*run).run;
        conversation = queued.conversation_id;
        asked.push_back(queued.requester_message_id);
        auto captured = memory::commands::capture_node_under_authority(
            **memory, "account.7", "ruvek", conversation, asked.back(), std::nullopt,
            std::string(memory::commands::RUVEK_USER_MESSAGE_SOURCE), words, {});
        ASSERT_TRUE(captured) << captured.error();
        ASSERT_EQ(captured->status, memory::node::NodeCaptureStatus::Captured) << captured->reason;
        auto ended = (*ruvek)->with_active_store([&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
            return store.cancel_run(queued.run_id);
        });
        ASSERT_TRUE(ended) << ended.error();
    }
    auto edited = (*ruvek)->with_active_store([&](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
        return store.prepare_edit(conversation, asked[1], "My task is to paint the garden shed.", "req-edit");
    });
    ASSERT_TRUE(edited) << edited.error();

    {
        auto transition = steps.account_transition();
        ASSERT_TRUE(transition) << transition.error();
        ASSERT_TRUE(steps.open_ruvek_store(*ruvek, **account));
    }
    auto facts = memory::commands::line_facts_under_authority(**memory, "account.7", "ruvek", conversation);
    ASSERT_TRUE(facts) << facts.error();
    std::vector<std::string> states;
    for (const auto& fact : *facts) states.push_back(fact.value + (fact.active ? " active" : " retired"));
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"Sam active", "to repair the garden fence retired"}));
}

// A process that ended between writing a snapshot's temporary file and
// renaming it left the file behind; the next start removes it before its
// first write, and leaves everything else.
TEST_F(ProductionStepsTest, StaleSnapshotTemporaryFilesAreGoneAfterStartUp) {
    auto keyring = talix::test::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    const std::filesystem::path stale = m_temp / "system" / ".account.json.tmp-0123456789abcdef";
    const std::filesystem::path other = m_temp / "system" / ".account.json.tmp-keep";
    std::filesystem::create_directories(m_temp / "system");
    std::ofstream(stale) << "{\"status\":";
    std::ofstream(other) << "not a temporary file of ours";
    // An account transition's prepared set that was never published.
    const std::filesystem::path staging = m_temp / ".snapshot-staging-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    std::filesystem::create_directories(staging / "system");
    std::ofstream(staging / "system" / "account.json") << "{}";

    const StartupOutcome outcome = run_startup_sequence(production_startup_steps(shell({})), m_app, m_states);

    EXPECT_TRUE(outcome.finished);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_TRUE(std::filesystem::exists(other));
    talix::workspace::wait_for_snapshot_writes();
    EXPECT_TRUE(std::filesystem::is_regular_file(m_temp / "system" / "account.json"));
}

TEST(ProductionExitStepsTest, EveryExitOperationIsBound) {
    const ExitSteps steps = production_exit_steps();
    EXPECT_TRUE(steps.stop_runtime_agents);
    EXPECT_TRUE(steps.prepare_velmarr_for_shutdown);
    EXPECT_TRUE(steps.close_provider_oauth_window);
    EXPECT_TRUE(steps.synchronize_on_exit);
    EXPECT_TRUE(steps.stop_all_oauth_callback_listeners);
    EXPECT_TRUE(steps.stop_account_session_refresh);
    EXPECT_TRUE(steps.write_snapshot_files);
    EXPECT_TRUE(steps.settle_storage);
}

}  // namespace production_steps_test
}  // namespace talix::startup
