// The start-up sequence with every operation replaced by a recording double:
// step order, the three forms of the repair status, start-up lines, stopping
// steps, the account-commands flag and the registration of managed states.
#include "startup/startup_sequence.h"
#include "startup/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/step_progress.h"
#include "dispatcher/state_registry.h"
#include "startup/repair_status.h"
#include "memory/commands/state.h"
#include "ruvek/integration.h"
#include "test_app.h"
#include "user_profiles/commands/profile_removal.h"
#include "velmarr/runtime.h"
#include "voice/command_state.h"

namespace talix::startup {
namespace startup_sequence_test {

using memory::commands::MemoryCommandState;
using ruvek::integration::RuvekCommandState;
using velmarr::VelmarrRuntime;
using voice::VoiceCommandState;

const std::string STARTED_SAFELY =
    "TALIX OS started safely. Some preserved account or legacy repair work remains pending.";
const std::string STOPPED = "TALIX OS could not finish starting. Your workspace has been preserved.";
const std::string WIPE_DONE =
    "Wipe everything completed: the previous workspace was removed and TALIX OS restarted clean.";

// Every operation the sequence calls when an account is signed in and
// nothing fails, in order.
const std::vector<std::string> SIGNED_IN_ORDER = {
    "remember_resource_dir",
    "acquire_single_instance_guard",
    "initialize_native_secret_store",
    "ensure_default_workspace",
    "apply_pending_wipe_if_requested",
    "workspace_root",
    "tidy_workspace_files",
    "initialize_workspace_at",
    "workspace_root (again)",
    "reconcile_prepared_account_session_cleanups",
    "reconcile_provider_credentials",
    "finish_interrupted_profile_removals",
    "finish_interrupted_start_fresh",
    "open_database",
    "ensure_installation_identity",
    "start_account_session_refresh",
    "memory_state",
    "install_memory_continuity_state",
    "ruvek_state",
    "install_ruvek_continuity_state",
    "install_peer_sync_doorbell",
    "voice_state",
    "velmarr_runtime",
    "active_account",
    "import_native_skills",
    "active_account",
    "home_folder",
    "auto_attach_sessions",
    "repair_velmarr_remote_turns",
    "install_velmarr_remote_turn_coordinator",
    "account_transition",
    "current_account",
    "account_reconnect_required",
    "validate_account_session",
    "activate_memory_account",
    "claim_legacy_memory",
    "claim_legacy_user_data",
    "open_ruvek_store",
    "promote_onboarding_facts",
    "initialize_account_knowledge",
    "initialize_background",
    "schedule_velmarr_remote_turn_coordinator",
    "start_runtime_agents",
    "initialize_scheduler",
    "initialize_second_brain",
    "schedule_account_session_cleanup_retry",
    "set_account_commands_enabled(true)",
    "start_runtime_usage",
    "refresh_connected_kelda_runtimes",
    "start_local_control",
};

class StartupSequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "talix-startup-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_temp = pattern;
        m_root = m_temp / "workspace";
        auto velmarr = VelmarrRuntime::create(m_temp / "velmarr-workspace", nullptr, {});
        ASSERT_TRUE(velmarr.has_value()) << velmarr.error();
        m_velmarr = std::move(*velmarr);
        // A real, unbound memory state; the steps under test hand it on.
        auto memory = MemoryCommandState::production({.memory_root = m_temp / "memory",
                                                      .device_id = "device-1",
                                                      .runtime_id = "runtime-1"});
        ASSERT_TRUE(memory.has_value()) << memory.error();
        m_memory = *memory;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_temp, ignored);
    }

    // Records the call; fails with "failed: <name>" when it is the step to
    // fail, or with the text given for a line step.
    Result<void> step(const std::string& name) {
        m_trace.push_back(name);
        if (name == m_fail_at) return fail("failed: " + name);
        if (auto it = m_line_errors.find(name); it != m_line_errors.end()) return fail(it->second);
        return {};
    }

    template <class T>
    Result<T> produce(const std::string& name, T value) {
        if (auto done = step(name); !done) return fail(std::move(done).error());
        return value;
    }

    bool registered_any_state() const {
        return m_states.get<RuvekCommandState>() || m_states.get<VoiceCommandState>() ||
               m_states.get<VelmarrRuntime>() || m_states.get<MemoryCommandState>();
    }
    bool registered_all_states() const {
        return m_states.get<RuvekCommandState>() == m_ruvek && m_states.get<VoiceCommandState>() == m_voice &&
               m_states.get<VelmarrRuntime>() == m_velmarr && m_states.get<MemoryCommandState>() == m_memory;
    }

    void sign_in() { m_account = ActiveAccountAuthority{"account.7", 7, 3}; }

    // The signed-in account's memory database, so transcript sources attach.
    void create_account_memory_database() {
        const Path folder = m_root / "system" / "memory" / "accounts" / "account.7";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "talix.db").flush();
    }

    StartupSteps steps() {
        m_root_calls = 0;
        StartupSteps s;
        s.remember_resource_dir = [this] { m_trace.push_back("remember_resource_dir"); };
        s.acquire_single_instance_guard = [this] { return step("acquire_single_instance_guard"); };
        s.ensure_default_workspace = [this](std::string_view reason) {
            m_trace.push_back("ensure_default_workspace");
            m_workspace_reason = reason;
        };
        s.apply_pending_wipe_if_requested = [this] {
            m_trace.push_back("apply_pending_wipe_if_requested");
            return m_wipe_message;
        };
        s.initialize_native_secret_store = [this] { return step("initialize_native_secret_store"); };
        s.workspace_root = [this]() -> Result<Path> {
            const bool again = ++m_root_calls > 1;
            return produce(again ? "workspace_root (again)" : "workspace_root",
                           again ? m_root : m_temp / "first-root");
        };
        s.tidy_workspace_files = [this](const Path& root) {
            m_trace.push_back("tidy_workspace_files");
            m_cleaned_root = root;
        };
        s.initialize_workspace_at = [this](const Path& root) {
            m_initialized_root = root;
            return step("initialize_workspace_at");
        };
        s.reconcile_prepared_account_session_cleanups = [this](const Path& root) {
            m_trace.push_back("reconcile_prepared_account_session_cleanups");
            m_reconciled_root = root;
            return m_reconcile_codes;
        };
        s.reconcile_provider_credentials = [this](const Path& root) {
            m_trace.push_back("reconcile_provider_credentials");
            m_provider_root = root;
            return m_provider_lines;
        };
        s.finish_interrupted_profile_removals = [this](const Path&) {
            m_trace.push_back("finish_interrupted_profile_removals");
            return m_removal_lines;
        };
        s.finish_interrupted_start_fresh = [this](const Path&) -> std::optional<std::string> {
            m_trace.push_back("finish_interrupted_start_fresh");
            return std::nullopt;
        };
        s.open_database = [this](const Path&) -> Result<std::optional<storage::Connection>> {
            TRY(step("open_database"));
            auto connection = TRY(storage::Connection::open(":memory:"));
            m_opened_serial = connection.serial();
            return std::optional<storage::Connection>(std::move(connection));
        };
        s.ensure_installation_identity = [this](storage::Connection* db) {
            m_databases_seen.push_back(db);
            ondova::identity::OndovaInstallationIdentity identity;
            identity.device_id = "device-1";
            identity.runtime_id = "runtime-1";
            return produce("ensure_installation_identity", std::optional(std::move(identity)));
        };
        s.load_installation_identity = [this](storage::Connection*) {
            ondova::identity::OndovaInstallationIdentity identity;
            identity.device_id = "device-stored";
            identity.runtime_id = "runtime-stored";
            std::optional<ondova::identity::OndovaInstallationIdentity> stored;
            if (m_identity_row_stored) stored = std::move(identity);
            return produce("load_installation_identity", std::move(stored));
        };
        s.memory_state = [this](const MemoryStateRequest& request) {
            m_memory_request = request;
            return produce("memory_state", m_build_states ? m_memory : MemoryState());
        };
        s.install_memory_continuity_state = [this](MemoryState memory) {
            m_memory_copies.push_back(memory);
            return step("install_memory_continuity_state");
        };
        s.ruvek_state = [this](const Path&, MemoryState memory) {
            m_memory_copies.push_back(memory);
            return produce("ruvek_state", m_build_states ? m_ruvek : RuvekState());
        };
        s.install_ruvek_continuity_state = [this](RuvekState) { return step("install_ruvek_continuity_state"); };
        s.install_peer_sync_doorbell = [this](std::string_view device_id) {
            m_doorbell_device = device_id;
            return step("install_peer_sync_doorbell");
        };
        s.voice_state = [this](const Path&) {
            m_trace.push_back("voice_state");
            return m_build_states ? m_voice : VoiceState();
        };
        s.velmarr_runtime = [this](const Path&, MemoryState memory) {
            m_memory_copies.push_back(memory);
            return produce("velmarr_runtime", m_build_states ? m_velmarr : VelmarrState());
        };
        s.active_account = [this](storage::Connection* db) -> Result<ActiveAccountAuthority> {
            m_trace.push_back("active_account");
            m_databases_seen.push_back(db);
            if (!m_account) return fail("account_authority_denied: no account");
            return *m_account;
        };
        s.import_native_skills = [this](storage::Connection* db, std::string_view ref, const Path&) {
            m_databases_seen.push_back(db);
            m_skills_ref = ref;
            return step("import_native_skills");
        };
        s.home_folder = [this] {
            m_trace.push_back("home_folder");
            return m_home;
        };
        s.auto_attach_sessions = [this](storage::Connection&, const Path& home) {
            m_attached_home = home;
            return step("auto_attach_sessions");
        };
        s.repair_velmarr_remote_turns = [this](storage::Connection* db, const VelmarrState&) {
            m_databases_seen.push_back(db);
            return step("repair_velmarr_remote_turns");
        };
        s.install_velmarr_remote_turn_coordinator = [this](VelmarrState) {
            return step("install_velmarr_remote_turn_coordinator");
        };
        s.account_transition = [this]() -> Result<PoisonableMutex::Guard> {
            TRY(step("account_transition"));
            return m_transition_lock.lock("transition lock poisoned");
        };
        s.current_account = [this](storage::Connection* db) {
            m_databases_seen.push_back(db);
            return produce("current_account", m_account);
        };
        s.account_reconnect_required = [this](storage::Connection*) {
            m_trace.push_back("account_reconnect_required");
            return m_reconnect_required;
        };
        s.start_account_session_refresh = [this] { m_trace.push_back("start_account_session_refresh"); };
        s.validate_account_session = [this](std::string_view ref) -> Result<void> {
            m_trace.push_back("validate_account_session");
            m_validated_ref = ref;
            if (m_session_error) return fail(*m_session_error);
            return {};
        };
        s.activate_memory_account = [this](const MemoryState&, std::int64_t id) {
            m_activated_id = id;
            return step("activate_memory_account");
        };
        s.claim_legacy_memory = [this](const MemoryState&, std::string_view) { return step("claim_legacy_memory"); };
        s.claim_legacy_user_data = [this](storage::Connection* db, const ActiveAccountAuthority&) {
            m_databases_seen.push_back(db);
            return step("claim_legacy_user_data");
        };
        s.open_ruvek_store = [this](const RuvekState&, const ActiveAccountAuthority&) {
            return step("open_ruvek_store");
        };
        s.promote_onboarding_facts = [this](const MemoryState&, const Path&) {
            return step("promote_onboarding_facts");
        };
        s.initialize_account_knowledge = [this](bool authenticated, const VelmarrState&,
                                                std::vector<std::string>& lines) {
            m_trace.push_back("initialize_account_knowledge");
            m_authenticated = authenticated;
            m_states_before_registration = registered_any_state();
            if (m_knowledge_line) lines.push_back(*m_knowledge_line);
        };
        s.initialize_background = [this](dispatcher::AppHandle&, dispatcher::StateRegistry&, const Path&,
                                         std::string_view device_id, std::optional<storage::Connection> db) {
            m_background_device = device_id;
            m_background_serial = db ? std::optional(db->serial()) : std::nullopt;
            m_states_at_background = registered_all_states();
            return step("initialize_background");
        };
        s.schedule_velmarr_remote_turn_coordinator = [this] {
            m_trace.push_back("schedule_velmarr_remote_turn_coordinator");
        };
        s.start_runtime_agents = [this] { m_trace.push_back("start_runtime_agents"); };
        s.initialize_scheduler = [this](dispatcher::AppHandle&, dispatcher::StateRegistry&, const Path&,
                                        std::string_view) { return step("initialize_scheduler"); };
        s.initialize_second_brain = [this](dispatcher::AppHandle&, dispatcher::StateRegistry&) {
            return step("initialize_second_brain");
        };
        s.schedule_account_session_cleanup_retry = [this](const Path&) {
            return step("schedule_account_session_cleanup_retry");
        };
        s.set_account_commands_enabled = [this](bool enabled) {
            m_flag_writes.push_back(enabled);
            if (enabled) {
                m_trace.push_back("set_account_commands_enabled(true)");
                m_status_published_at_enable = m_states.get<WorkspaceRepairStatus>() != nullptr;
            }
        };
        s.start_runtime_usage = [this](dispatcher::AppHandle&) {
            m_trace.push_back("start_runtime_usage");
            m_status_published_at_usage = m_states.get<WorkspaceRepairStatus>() != nullptr;
        };
        s.refresh_connected_kelda_runtimes = [this](dispatcher::AppHandle&) {
            m_trace.push_back("refresh_connected_kelda_runtimes");
        };
        s.start_local_control = [this](dispatcher::AppHandle&) { return step("start_local_control"); };
        s.write_stderr_line = [this](std::string_view line) { m_stderr.emplace_back(line); };
        return s;
    }

    StartupOutcome run() { return run_startup_sequence(steps(), m_app, m_states); }

    WorkspaceRepairStatus published() const {
        auto status = m_states.get<WorkspaceRepairStatus>();
        EXPECT_NE(status, nullptr) << "no repair status was published";
        return status ? *status : WorkspaceRepairStatus{};
    }

    Path m_temp;
    Path m_root;
    testing::TestApp m_app;
    dispatcher::StateRegistry m_states;
    PoisonableMutex m_transition_lock;

    std::shared_ptr<MemoryCommandState> m_memory;
    std::shared_ptr<RuvekCommandState> m_ruvek = std::make_shared<RuvekCommandState>(RuvekCommandState::Services{});
    std::shared_ptr<VoiceCommandState> m_voice = std::make_shared<VoiceCommandState>(Path{}, nullptr, false);
    std::shared_ptr<VelmarrRuntime> m_velmarr;

    // Inputs of a run.
    std::string m_fail_at;
    bool m_identity_row_stored = true;
    std::map<std::string, std::string> m_line_errors;
    std::vector<std::string> m_reconcile_codes;
    std::vector<std::string> m_provider_lines;
    std::vector<std::string> m_removal_lines;
    Path m_provider_root;
    std::optional<std::string> m_wipe_message;
    std::optional<ActiveAccountAuthority> m_account;
    std::optional<std::string> m_session_error;
    bool m_reconnect_required = false;
    std::optional<std::string> m_home = std::string("/home/tester");
    std::optional<std::string> m_knowledge_line;
    bool m_build_states = true;

    // What the run did.
    std::vector<std::string> m_trace;
    std::vector<bool> m_flag_writes;
    std::vector<std::string> m_stderr;
    int m_root_calls = 0;
    std::string m_workspace_reason;
    Path m_cleaned_root;
    Path m_initialized_root;
    Path m_reconciled_root;
    std::vector<storage::Connection*> m_databases_seen;
    MemoryStateRequest m_memory_request;
    std::vector<MemoryState> m_memory_copies;
    std::string m_doorbell_device;
    std::string m_background_device;
    std::optional<std::uint64_t> m_opened_serial;
    std::optional<std::uint64_t> m_background_serial;
    std::string m_skills_ref;
    std::string m_validated_ref;
    std::optional<Path> m_attached_home;
    std::int64_t m_activated_id = 0;
    std::optional<bool> m_authenticated;
    std::optional<bool> m_states_before_registration;
    std::optional<bool> m_states_at_background;
    std::optional<bool> m_status_published_at_enable;
    std::optional<bool> m_status_published_at_usage;
};

TEST_F(StartupSequenceTest, SignedInStartRunsEveryStepInOrderAndIsReady) {
    sign_in();
    create_account_memory_database();

    const StartupOutcome outcome = run();

    EXPECT_EQ(m_trace, SIGNED_IN_ORDER);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(published(), (WorkspaceRepairStatus{false, "TALIX OS workspace is ready.", {}}));
    EXPECT_EQ(m_flag_writes, std::vector<bool>{true});
    EXPECT_EQ(m_workspace_reason, "startup");
    EXPECT_EQ(m_authenticated, true);
    EXPECT_EQ(m_activated_id, 7);
    EXPECT_EQ(m_validated_ref, "account.7");
    EXPECT_EQ(m_skills_ref, "account.7");
    EXPECT_EQ(m_attached_home, Path("/home/tester"));
    EXPECT_TRUE(m_stderr.empty());
}

// The long steps (the workspace initialisation, which checks a phone's
// delivered history; the Ruvek state's start; the account binding, which
// migrates and reads the account's memory) each run while the window is
// served, with only the progress read let through; the progress names the
// step's phase, or the counted step under way within it with its count, and
// nothing after. Regression: the workspace step ran with the window blank
// until it ended, and the Ruvek state's start and the account binding ran
// on the window's thread with no progress at all.
TEST_F(StartupSequenceTest, TheLongStepsRunWhileTheWindowIsServedAndSaySo) {
    sign_in();
    create_account_memory_database();
    struct Served {
        std::string before, after;
        std::optional<std::string_view> phase;
        std::string counted;
        bool operator==(const Served&) const = default;
    };
    std::vector<Served> served;
    std::optional<step_progress::Report> counting;
    m_app.before_served_step = [&] {
        served.push_back(Served{m_trace.back(), {}, read_startup_progress().phase, {}});
        counting.emplace("schema", 25);
        counting->advance(3);
    };
    m_app.after_served_step = [&] {
        nlohmann::ordered_json shown;
        to_json(shown, read_startup_progress());
        served.back().counted = shown.dump();
        counting.reset();
        served.back().after = m_trace.back();
    };
    const std::optional<std::string_view> phase_before = read_startup_progress().phase;

    const StartupOutcome outcome = run();

    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(m_trace, SIGNED_IN_ORDER);
    EXPECT_EQ(m_app.served(), (std::vector<std::vector<std::string>>(3, {"read_startup_progress"})));
    const std::string counted = R"({"phase":"schema","checked":3,"total":25})";
    EXPECT_EQ(served, (std::vector<Served>{
                          {"tidy_workspace_files", "initialize_workspace_at", "workspace", counted},
                          {"install_memory_continuity_state", "ruvek_state", "assistant", counted},
                          {"install_velmarr_remote_turn_coordinator", "promote_onboarding_facts", "account", counted},
                      }));
    EXPECT_EQ(phase_before, std::nullopt);
    EXPECT_EQ(read_startup_progress().phase, std::nullopt);
    nlohmann::ordered_json shown;
    to_json(shown, read_startup_progress());
    EXPECT_EQ(shown.dump(), R"({"phase":null,"checked":null,"total":null})");
}

TEST_F(StartupSequenceTest, StepsUseTheRootResolvedAfterInitialisationAndTheIdentity) {
    run();

    // Stale temporary files go from the root about to be written first.
    EXPECT_EQ(m_cleaned_root, m_temp / "first-root");
    EXPECT_EQ(m_initialized_root, m_temp / "first-root");
    EXPECT_EQ(m_reconciled_root, m_root);
    EXPECT_EQ(m_provider_root, m_root);
    EXPECT_EQ(m_memory_request.root, m_root);
    EXPECT_EQ(m_memory_request.memory_root, m_root / "system" / "memory");
    EXPECT_EQ(m_memory_request.database_path, m_root / "system" / "talix.db");
    EXPECT_EQ(m_memory_request.device_id, "device-1");
    EXPECT_EQ(m_memory_request.runtime_id, "runtime-1");
    EXPECT_EQ(m_doorbell_device, "device-1");
    EXPECT_EQ(m_background_device, "device-1");
    // One connection serves every database step.
    ASSERT_FALSE(m_databases_seen.empty());
    ASSERT_NE(m_databases_seen.front(), nullptr);
    for (storage::Connection* db : m_databases_seen) EXPECT_EQ(db, m_databases_seen.front());
    // ... and the companion takes it over.
    ASSERT_TRUE(m_opened_serial);
    EXPECT_EQ(m_background_serial, m_opened_serial);
    // Every consumer of the memory state gets the one state, not a new one.
    ASSERT_EQ(m_memory_copies.size(), 3u);
    for (const MemoryState& copy : m_memory_copies) EXPECT_EQ(copy, m_memory);
}

TEST_F(StartupSequenceTest, NoAccountSkipsAccountStepsWithoutLines) {
    create_account_memory_database();

    run();

    for (const char* skipped : {"import_native_skills", "home_folder", "auto_attach_sessions",
                                "validate_account_session", "activate_memory_account", "promote_onboarding_facts"}) {
        SCOPED_TRACE(skipped);
        EXPECT_EQ(std::count(m_trace.begin(), m_trace.end(), skipped), 0);
    }
    EXPECT_EQ(m_authenticated, false);
    EXPECT_EQ(published(), (WorkspaceRepairStatus{false, "TALIX OS workspace is ready.", {}}));
}

TEST_F(StartupSequenceTest, ExpiredSessionBecomesALineAndSkipsTheBinding) {
    sign_in();
    m_session_error = "memory authorization denied: the account session has expired";

    run();

    for (const char* skipped : {"activate_memory_account", "claim_legacy_memory", "claim_legacy_user_data",
                                "open_ruvek_store", "promote_onboarding_facts"}) {
        SCOPED_TRACE(skipped);
        EXPECT_EQ(std::count(m_trace.begin(), m_trace.end(), skipped), 0);
    }
    EXPECT_EQ(m_authenticated, false);
    EXPECT_EQ(published(), (WorkspaceRepairStatus{true, STARTED_SAFELY, {*m_session_error}}));
}

// Regression: an account whose session renewal was refused opened on
// "Start-up finished with notes: memory authorization denied: Corvantis
// session expired" at every start. It is left unbound without a line; the
// account area asks the user to sign in again.
TEST_F(StartupSequenceTest, ReconnectRequiredAccountStartsCleanWithoutBinding) {
    sign_in();
    m_reconnect_required = true;
    m_session_error = "memory authorization denied: Corvantis session expired";

    run();

    for (const char* skipped : {"validate_account_session", "activate_memory_account", "claim_legacy_memory",
                                "open_ruvek_store", "promote_onboarding_facts"}) {
        SCOPED_TRACE(skipped);
        EXPECT_EQ(std::count(m_trace.begin(), m_trace.end(), skipped), 0);
    }
    EXPECT_EQ(m_authenticated, false);
    EXPECT_EQ(published(), (WorkspaceRepairStatus{false, "TALIX OS workspace is ready.", {}}));
}

TEST_F(StartupSequenceTest, LinesKeepTheOrderInWhichStepsMeetThem) {
    sign_in();
    create_account_memory_database();
    m_reconcile_codes = {"account_session_cleanup_reconcile_query_failed",
                         "account_session_cleanup_reconcile_database_unavailable"};
    m_provider_lines = {"Unable to delete provider secret from OS credential store: locked"};
    m_wipe_message = WIPE_DONE;
    m_removal_lines = {"The removal of the user \"bo\" could not be finished: the list of users of this PC could not "
                       "be updated. TALIX OS tries again at the next start. user_removal.list_not_updated: busy"};
    m_line_errors = {
        {"import_native_skills", "skill folder unreadable"},
        {"auto_attach_sessions", "transcripts unreadable"},
        {"claim_legacy_memory", "legacy memory unreadable"},
        {"claim_legacy_user_data", "legacy link rows unreadable"},
        {"open_ruvek_store", "ruvek store locked"},
        {"promote_onboarding_facts", "onboarding facts unreadable"},
        {"schedule_account_session_cleanup_retry", "retry thread failed"},
    };
    m_knowledge_line = "Project and Feature Front Door could not be initialized for the active account: busy";

    const StartupOutcome outcome = run();

    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(published(), (WorkspaceRepairStatus{
                               true,
                               STARTED_SAFELY,
                               {
                                   "account_session_cleanup_reconcile_query_failed",
                                   "account_session_cleanup_reconcile_database_unavailable",
                                   "Provider credential cleanup needs attention: Unable to delete provider secret "
                                   "from OS credential store: locked",
                                   WIPE_DONE,
                                   m_removal_lines[0],
                                   "Skills catalog import needs attention: skill folder unreadable",
                                   "Session source detection needs attention: transcripts unreadable",
                                   "legacy memory unreadable",
                                   "legacy link rows unreadable",
                                   "ruvek store locked",
                                   "onboarding facts unreadable",
                                   *m_knowledge_line,
                                   "retry thread failed",
                               },
                           }));
    // Line steps never stop start-up.
    EXPECT_EQ(m_trace, SIGNED_IN_ORDER);
    EXPECT_EQ(m_flag_writes, std::vector<bool>{true});
}

// A removal of a local user finished at this start is a note of work done,
// not work still pending.
TEST_F(StartupSequenceTest, ARemovalFinishedNowIsANoteNotPendingWork) {
    m_removal_lines = {"The removal of the user \"bo\" " +
                       std::string(user_profiles::commands::REMOVAL_FINISHED_ENDING)};
    run();
    EXPECT_EQ(published(), (WorkspaceRepairStatus{
                               true, "TALIX OS started safely and finished the work left unfinished last time.",
                               m_removal_lines}));
}

// A completed wipe is work finished at this start: alone it makes the
// finished form, not "work remains pending"; a wipe that kept the workspace
// is still pending.
TEST_F(StartupSequenceTest, ACompletedWipeAloneMakesTheFinishedForm) {
    const std::string kept = "Wipe everything kept the workspace at /tmp/w: the wipe request could not be read (x).";
    struct Case {
        std::string message;
        std::string headline;
    };
    const std::vector<Case> cases = {
        {WIPE_DONE, std::string(FINISHED_LEFTOVER_MESSAGE)},
        {kept, STARTED_SAFELY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        dispatcher::StateRegistry states;
        m_wipe_message = c.message;
        (void)run_startup_sequence(steps(), m_app, states);
        ASSERT_NE(states.get<WorkspaceRepairStatus>(), nullptr);
        EXPECT_EQ(*states.get<WorkspaceRepairStatus>(), (WorkspaceRepairStatus{true, c.headline, {c.message}}));
    }
}

TEST_F(StartupSequenceTest, TranscriptSourcesNeedTheMemoryDatabaseAndHome) {
    struct Case {
        const char* name;
        bool memory_database;
        std::optional<std::string> home;
        bool attached;
    };
    const Case cases[] = {
        {"database and HOME", true, "/home/tester", true},
        {"memory database missing", false, "/home/tester", false},
        {"HOME unset", true, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dispatcher::StateRegistry states;
        std::filesystem::remove_all(m_root);
        m_attached_home.reset();
        sign_in();
        if (c.memory_database) create_account_memory_database();
        m_home = c.home;
        // A failing attach would add a line, so the status shows whether it ran.
        m_line_errors = {{"auto_attach_sessions", "attach failed"}};

        run_startup_sequence(steps(), m_app, states);

        EXPECT_EQ(m_attached_home.has_value(), c.attached);
        ASSERT_NE(states.get<WorkspaceRepairStatus>(), nullptr);
        const WorkspaceRepairStatus status = *states.get<WorkspaceRepairStatus>();
        if (c.attached)
            EXPECT_EQ(status.details,
                      std::vector<std::string>{"Session source detection needs attention: attach failed"});
        else
            EXPECT_EQ(status, (WorkspaceRepairStatus{false, "TALIX OS workspace is ready.", {}}));
    }
}

TEST_F(StartupSequenceTest, StoppingStepPublishesItsErrorAloneAndRunsNothingLater) {
    struct Case {
        std::string step;
        bool states_registered;  // stopped after the managed states were registered
    };
    const std::vector<Case> cases = {
        {"acquire_single_instance_guard", false},
        {"initialize_native_secret_store", false},
        {"workspace_root", false},
        {"initialize_workspace_at", false},
        {"workspace_root (again)", false},
        {"open_database", false},
        {"ensure_installation_identity", false},
        {"memory_state", false},
        {"install_memory_continuity_state", false},
        {"ruvek_state", false},
        {"install_ruvek_continuity_state", false},
        {"install_peer_sync_doorbell", false},
        {"velmarr_runtime", false},
        {"install_velmarr_remote_turn_coordinator", false},
        {"account_transition", false},
        {"current_account", false},
        {"activate_memory_account", false},
        {"initialize_background", true},
        {"initialize_scheduler", true},
        {"initialize_second_brain", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        dispatcher::StateRegistry states;
        m_trace.clear();
        m_flag_writes.clear();
        m_root_calls = 0;
        m_fail_at = c.step;
        sign_in();
        // Lines met before the stop are dropped with the wipe message.
        m_reconcile_codes = {"account_session_cleanup_reconcile_query_failed"};
        m_wipe_message = WIPE_DONE;

        const StartupOutcome outcome = run_startup_sequence(steps(), m_app, states);

        EXPECT_FALSE(outcome.finished);
        ASSERT_NE(states.get<WorkspaceRepairStatus>(), nullptr);
        EXPECT_EQ(*states.get<WorkspaceRepairStatus>(), (WorkspaceRepairStatus{true, STOPPED, {"failed: " + c.step}}));
        ASSERT_FALSE(m_trace.empty());
        EXPECT_EQ(m_trace.back(), c.step) << "a step after the stopping one ran";
        EXPECT_EQ(m_flag_writes, std::vector<bool>{false});
        EXPECT_EQ(states.get<MemoryCommandState>() != nullptr, c.states_registered);
        EXPECT_EQ(states.get<RuvekCommandState>() != nullptr, c.states_registered);
        EXPECT_EQ(states.get<VoiceCommandState>() != nullptr, c.states_registered);
        EXPECT_EQ(states.get<VelmarrRuntime>() != nullptr, c.states_registered);
        const std::vector<RegisteredState> expected =
            c.states_registered
                ? std::vector<RegisteredState>{RegisteredState::ruvek, RegisteredState::voice,
                                               RegisteredState::velmarr, RegisteredState::memory,
                                               RegisteredState::repair_status}
                : std::vector<RegisteredState>{RegisteredState::repair_status};
        EXPECT_EQ(outcome.registered, expected);
    }
}

// A start-up that stopped on a computer without a workspace (no keyring on a
// first start) said "Your workspace has been preserved" of a workspace that
// was never made; one that stopped after making the workspace's folders said
// "Nothing was made on this computer" beside them.
TEST_F(StartupSequenceTest, AStopSaysWhatWasMade) {
    const struct {
        const char* name;
        WorkspaceMade made;
        std::string message;
    } cases[] = {
        {"workspace made", WorkspaceMade::workspace, STOPPED},
        {"only its folders", WorkspaceMade::empty_folders,
         "TALIX OS could not finish starting. Only the empty folders of a workspace were made on this computer."},
        {"no workspace", WorkspaceMade::nothing,
         "TALIX OS could not finish starting. Nothing was made on this computer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dispatcher::StateRegistry states;
        m_trace.clear();
        m_fail_at = "initialize_native_secret_store";
        StartupSteps s = steps();
        s.workspace_made = [made = c.made] { return made; };
        (void)run_startup_sequence(s, m_app, states);
        ASSERT_NE(states.get<WorkspaceRepairStatus>(), nullptr);
        EXPECT_EQ(*states.get<WorkspaceRepairStatus>(),
                  (WorkspaceRepairStatus{true, c.message, {"failed: initialize_native_secret_store"}}));
    }
}

TEST_F(StartupSequenceTest, PoisonedTransitionLockStopsStartUp) {
    sign_in();
    {
        auto guard = m_transition_lock.lock("poisoned");
        ASSERT_TRUE(guard);
        guard->poison();
    }
    run();
    EXPECT_EQ(published(), (WorkspaceRepairStatus{true, STOPPED, {"transition lock poisoned"}}));
    EXPECT_EQ(m_trace.back(), "account_transition");
    EXPECT_EQ(m_flag_writes, std::vector<bool>{false});
}

TEST_F(StartupSequenceTest, StatesAreRegisteredOnlyAfterTheAccountStepsInOrder) {
    const StartupOutcome outcome = run();

    EXPECT_EQ(m_states_before_registration, false);
    EXPECT_EQ(m_states_at_background, true);
    EXPECT_EQ(outcome.registered,
              (std::vector<RegisteredState>{RegisteredState::ruvek, RegisteredState::voice, RegisteredState::velmarr,
                                            RegisteredState::memory, RegisteredState::repair_status}));
}

TEST_F(StartupSequenceTest, SubsystemsWithoutStateRegisterNothingAndStillStart) {
    m_build_states = false;

    const StartupOutcome outcome = run();

    EXPECT_TRUE(outcome.finished);
    EXPECT_FALSE(registered_any_state());
    EXPECT_EQ(outcome.registered, std::vector<RegisteredState>{RegisteredState::repair_status});
    // The absent memory state is passed on as absent.
    for (const MemoryState& copy : m_memory_copies) EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(published(), (WorkspaceRepairStatus{false, "TALIX OS workspace is ready.", {}}));
}

TEST_F(StartupSequenceTest, AccountCommandsAreEnabledJustBeforeTheStatusIsPublished) {
    run();

    EXPECT_EQ(m_flag_writes, std::vector<bool>{true});
    const auto enabled = std::find(m_trace.begin(), m_trace.end(), "set_account_commands_enabled(true)");
    ASSERT_NE(enabled, m_trace.end());
    EXPECT_EQ(*(enabled - 1), "schedule_account_session_cleanup_retry");
    EXPECT_EQ(m_status_published_at_enable, false);
    EXPECT_EQ(m_status_published_at_usage, true);
}

TEST_F(StartupSequenceTest, RepairStatusIsNeverReplaced) {
    run();
    const WorkspaceRepairStatus first = published();

    m_fail_at = "acquire_single_instance_guard";
    const StartupOutcome second = run();

    EXPECT_EQ(published(), first);
    EXPECT_TRUE(second.registered.empty());
}

TEST_F(StartupSequenceTest, LocalControlFailureOnlyWritesToStandardError) {
    m_line_errors = {{"start_local_control", "control socket is in use"}};

    const StartupOutcome outcome = run();

    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(m_stderr, std::vector<std::string>{"TALIX local control unavailable: control socket is in use"});
    EXPECT_EQ(published(), (WorkspaceRepairStatus{false, "TALIX OS workspace is ready.", {}}));
    EXPECT_EQ(m_flag_writes, std::vector<bool>{true});
}

// Regression: a phone turn the start-up repair could not end (a model gone
// from the catalog) stopped start-up at every launch.
TEST_F(StartupSequenceTest, AFailedRemoteTurnRepairIsALineAndTheCoordinatorIsStillInstalled) {
    sign_in();
    create_account_memory_database();
    m_line_errors = {{"repair_velmarr_remote_turns", "Velmarr continuity row has an unknown local model seat"}};

    const StartupOutcome outcome = run();

    EXPECT_TRUE(outcome.finished);
    const auto lines = published().details;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Velmarr remote-turn recovery remains pending: Velmarr continuity row has an unknown local "
                        "model seat"),
              lines.end());
    const auto repair = std::find(m_trace.begin(), m_trace.end(), "repair_velmarr_remote_turns");
    ASSERT_NE(repair, m_trace.end());
    EXPECT_NE(std::find(repair, m_trace.end(), "install_velmarr_remote_turn_coordinator"), m_trace.end());
    EXPECT_NE(std::find(repair, m_trace.end(), "schedule_velmarr_remote_turn_coordinator"), m_trace.end());
}

// A signing key that is gone from the keyring or replaced there must not
// keep the whole program from starting (nor make a new identity): start-up
// goes on under the stored identity's ids, says why the phone link is off,
// and does not start its listener.
TEST_F(StartupSequenceTest, IdentityKeyProblemStartsWithThePhoneLinkOff) {
    const std::string missing =
        "identity_repair_required: installation signing key is missing from the OS keyring; re-pair devices after "
        "identity repair";
    const std::string replaced =
        "identity_repair_required: OS keyring key does not match the persisted public identity; do not rotate "
        "silently";
    struct Case {
        const char* name;
        std::string error;
        bool row_stored;
        bool finished;
    };
    const std::vector<Case> cases = {
        {"key missing", missing, true, true},
        {"key replaced", replaced, true, true},
        {"no stored row to go on with", missing, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dispatcher::StateRegistry states;
        m_trace.clear();
        m_flag_writes.clear();
        m_line_errors = {{"ensure_installation_identity", c.error}};
        m_identity_row_stored = c.row_stored;

        const StartupOutcome outcome = run_startup_sequence(steps(), m_app, states);

        EXPECT_EQ(outcome.finished, c.finished);
        ASSERT_NE(states.get<WorkspaceRepairStatus>(), nullptr);
        const WorkspaceRepairStatus status = *states.get<WorkspaceRepairStatus>();
        if (!c.finished) {
            EXPECT_EQ(status, (WorkspaceRepairStatus{true, STOPPED, {c.error}}));
            EXPECT_EQ(m_trace.back(), "load_installation_identity");
            continue;
        }
        EXPECT_EQ(status, (WorkspaceRepairStatus{true, STARTED_SAFELY, {std::string(PHONE_LINK_OFF_LINE_PREFIX) + c.error}}));
        EXPECT_EQ(m_memory_request.device_id, "device-stored");
        EXPECT_EQ(m_memory_request.runtime_id, "runtime-stored");
        EXPECT_EQ(m_doorbell_device, "device-stored");
        EXPECT_EQ(m_trace.back(), "start_local_control");
    }
}

}  // namespace startup_sequence_test
}  // namespace talix::startup
