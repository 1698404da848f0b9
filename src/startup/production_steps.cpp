#include "startup/production_steps.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "accounts/account_authority.h"
#include "keyring/credential_store.h"
#include "app_reset/start_fresh.h"
#include "app_wipe/pending_wipe.h"
#include "artifacts/file_primitives.h"
#include "background/companion.h"
#include "background/runtime_usage.h"
#include "accounts/account_session.h"
#include "accounts/account_state.h"
#include "accounts/service/session_refresh.h"
#include "session_cleanup/account_session_cleanup.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/session_end.h"
#include "workspace/snapshot_refresh.h"
#include "workspace/snapshots.h"
#include "workspace/startup_initialization.h"
#include "providers/oauth_listeners.h"
#include "providers/provider_credential_recovery.h"
#include "workspace/workspace_root.h"
#include "local_control/local_control.h"
#include "memory/commands/state.h"
#include "machines/commands/dashboard_routes.h"
#include "machines/network_scan/scan_records.h"
#include "memory/identity/onboarding.h"
#include "ondova/agents_bridge.h"
#include "ondova/identity.h"
#include "ondova/memory_bridge.h"
#include "ondova/legacy_claim/claim.h"
#include "ondova/outbound.h"
#include "ondova/velmarr_bridge.h"
#include "ruvek/commands/run_memory.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_provider/local_provider.h"
#include "runtime_agents/launch.h"
#include "teams/performance.h"
#include "teams/seat_leftovers.h"
#include "teams/store.h"
#include "teams/seat_process.h"
#include "runtime_permissions/config_file.h"
#include "runtime_permissions/service.h"
#include "workspace/workspace_layout.h"
#include "ruvek/local_commands/account_models.h"
#include "ruvek/local_commands/added_model_commands.h"
#include "runtime_agents/runner.h"
#include "scheduler/worker.h"
#include "second_brain/second_brain.h"
#include "sessions/auto_attach.h"
#include "skills_catalog/import.h"
#include "kelda/status.h"
#include "vault/native_secret_store.h"
#include "velmarr/runtime.h"
#include "voice/command_state.h"
#include "workspace/default_workspace.h"
#include "user_profiles/active_workspace.h"
#include "user_profiles/commands/profile_removal.h"

namespace talix::startup {

StartupSteps production_startup_steps(ShellBindings shell) {
    StartupSteps s;
    s.remember_resource_dir = [resolve = std::move(shell.resource_dir)] {
        ruvek::local_provider::install_as_provider_backend();
        ruvek::local_commands::install_account_model_choice();
        if (!resolve) return;
        if (auto folder = resolve()) ruvek::local_engine::set_resource_dir(std::move(*folder));
    };
    s.acquire_single_instance_guard = std::move(shell.acquire_single_instance_guard);
    s.ensure_default_workspace = workspace::ensure_default_workspace;
    s.workspace_made = []() -> WorkspaceMade {
        auto root = workspace::workspace_root_read_only();
        if (!root) return WorkspaceMade::nothing;
        std::error_code ec;
        if (std::filesystem::is_regular_file(workspace::database_path(*root), ec)) return WorkspaceMade::workspace;
        for (std::string_view folder : workspace::WORKSPACE_FOLDERS)
            if (std::filesystem::is_directory(*root / folder, ec)) return WorkspaceMade::empty_folders;
        return WorkspaceMade::nothing;
    };
    s.apply_pending_wipe_if_requested = app_wipe::apply_pending_wipe_if_requested;
    s.initialize_native_secret_store = []() -> Result<void> {
        if (!vault::initialize_native_secret_store()) return fail(std::string(KEYRING_MISSING_STOP));
        // A locked keyring answers, and every secret read or write would
        // fail later, after the workspace was made. Unlocking may prompt.
        auto unlocked = keyring::unlock_default_collection();
        if (!unlocked) {
            if (unlocked.error().kind() == keyring::CredentialErrorKind::NoStorageAccess)
                return fail(std::string(KEYRING_LOCKED_STOP));
            return fail(std::string(KEYRING_MISSING_STOP));
        }
        return {};
    };
    s.workspace_root = [] { return talix::workspace::workspace_root(); };
    s.tidy_workspace_files = [](const Path& root) {
        (void)talix::workspace::remove_stale_snapshot_temp_files(root);
        (void)talix::workspace::remove_stale_snapshot_staging_folders(root);
        (void)talix::workspace::repair_workspace_files_once(root);
        (void)runtime_permissions::remove_stale_staging_files(root / "receipts" / "runtime-permissions");
        // The tools' own folders, where a permission write stages its file.
        for (const std::string_view runtime : {"codex", "claude_code"}) {
            const auto target = runtime_permissions::user_target(runtime);
            if (!target.unavailable) (void)runtime_permissions::remove_stale_staging_files(target.config_path.parent_path());
        }
        // Blob writes a crash cut off; a live write of another process keeps
        // its file locked and is left alone.
        (void)artifacts::sweep_blob_temporary_files(root / "files" / ".artifact-blobs");
        // Child groups outlive a crash of this process: the seats' tools are
        // stopped on a thread of their own (their seats take no work until
        // then), the dashboards' ssh tunnels here.
        teams::start_stopping_leftover_seats(root);
        (void)machines::commands::stop_leftover_dashboard_tunnels(root);
    };
    // Start-up loads the state document again when it needs it. It runs on
    // the window's thread, so the snapshot files are written (and flushed)
    // on the snapshot writer's thread; a later write supersedes them.
    s.initialize_workspace_at = [](const Path& root) -> Result<void> {
        // Teams' tables come with the workspace: made at their first use,
        // later in a session, they changed the schema the start had checked.
        // One that cannot be made now (a full disk) is left to that first
        // use, which says so, rather than stopping the start.
        static std::once_flag teams_registered;
        std::call_once(teams_registered, [] {
            talix::workspace::register_schema_step([](storage::Connection& db) -> Result<void> {
                (void)teams::initialize_schema(db);
                (void)teams::performance::schema(db);
                return {};
            });
        });
        return talix::workspace::initialize_workspace_for_startup(root, [](const std::string& error) {
            std::fprintf(stderr, "TALIX OS snapshot files could not be written: %s\n", error.c_str());
        });
    };
    s.reconcile_prepared_account_session_cleanups = session_cleanup::reconcile_prepared_account_session_cleanups;
    s.reconcile_provider_credentials = providers::reconcile_provider_credentials;
    s.finish_interrupted_profile_removals = [](const Path& root) -> std::vector<std::string> {
        // Under the workspace override no profile runs and none is removed.
        const std::optional<std::string> running = user_profiles::active_profile_id();
        if (!running) return {};
        auto install = talix::workspace::install_root();
        if (!install) return {};
        return user_profiles::commands::finish_interrupted_profile_removals(*install, running, root);
    };
    s.finish_interrupted_start_fresh = app_reset::finish_interrupted_start_fresh;
    s.continuity_storage_locked = [] { return talix::workspace::continuity_storage_locked(); };
    // The workspace initialisation has created the system folder.
    s.open_database = [](const Path& root) -> Result<std::optional<storage::Connection>> {
        return std::optional<storage::Connection>(TRY(talix::workspace::open_database(root)));
    };
    s.ensure_installation_identity =
        [](storage::Connection* database) -> Result<std::optional<ondova::identity::OndovaInstallationIdentity>> {
        // The database opened above always exists; without it no identity
        // can be read, and start-up must not go on with empty ids.
        if (database == nullptr)
            return fail("identity_repair_required: unable to read identity: the workspace database is not open");
        ondova::identity::OsOndovaSigningKeyStore store;
        return TRY(ondova::identity::ensure_ondova_installation_identity_with_store(*database, store));
    };
    s.load_installation_identity =
        [](storage::Connection* database) -> Result<std::optional<ondova::identity::OndovaInstallationIdentity>> {
        if (database == nullptr) return std::optional<ondova::identity::OndovaInstallationIdentity>();
        return ondova::identity::load_ondova_installation_identity(*database);
    };
    s.memory_state = [](const MemoryStateRequest& request) -> Result<MemoryState> {
        MemoryState state = TRY(memory::commands::MemoryCommandState::production({
            .memory_root = request.memory_root,
            .database_path = request.database_path,
            .device_id = request.device_id,
            .runtime_id = request.runtime_id,
            .session_validator = accounts::validate_memory_account_session_during_transition,
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = {},  // the account's key in the OS keyring
        }));
        if (state) state->with_artifact_workspace_root(request.root);
        return state;
    };
    s.install_memory_continuity_state = ondova::memory_bridge::install_memory_continuity_state;
    s.ruvek_state = ruvek::integration::RuvekCommandState::production;
    s.install_ruvek_continuity_state = ondova::agents_bridge::install_ruvek_continuity_state;
    s.install_peer_sync_doorbell = ondova::outbound::install_production_peer_sync_doorbell;
    s.voice_state = voice::VoiceCommandState::production;
    s.velmarr_runtime = velmarr::VelmarrRuntime::production;
    s.active_account = [](storage::Connection* database) -> Result<ActiveAccountAuthority> {
        if (database == nullptr) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
        return accounts::authority::active(*database);
    };
    s.import_native_skills = skills_catalog::import::import_native;
    s.home_folder = []() -> std::optional<std::string> {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return std::nullopt;
        return std::string(home);
    };
    s.auto_attach_sessions = sessions::auto_attach;
    s.repair_velmarr_remote_turns = ondova::velmarr_bridge::repair_velmarr_remote_turns_on_startup;
    s.install_velmarr_remote_turn_coordinator = ondova::velmarr_bridge::install_velmarr_remote_turn_coordinator;
    s.account_transition = accounts::authority::transition;
    // Without a workspace database nobody can be signed in.
    s.current_account = [](storage::Connection* database) -> Result<std::optional<ActiveAccountAuthority>> {
        if (database == nullptr) return std::optional<ActiveAccountAuthority>();
        return accounts::authority::current(*database);
    };
    s.validate_account_session = accounts::validate_memory_account_session_during_transition;
    s.account_reconnect_required = [](storage::Connection* database) {
        if (database == nullptr) return false;
        auto state = accounts::load_account_state(*database);
        return state && state->signed_in && state->status == accounts::RECONNECT_REQUIRED_STATUS;
    };
    // With no memory or Ruvek state yet there is nothing to bind to the
    // account, so these succeed without work.
    s.activate_memory_account = [](const MemoryState& memory, std::int64_t account_id) -> Result<void> {
        if (!memory) return {};
        return memory->activate_account(account_id);
    };
    s.claim_legacy_memory = [](const MemoryState& memory, std::string_view owner_account_ref) -> Result<void> {
        if (!memory) return {};
        return memory->claim_legacy_for_active_account_under_authority(owner_account_ref);
    };
    s.claim_legacy_user_data = [](storage::Connection* database, const ActiveAccountAuthority& authority) {
        return ondova::migrations::claim_legacy_user_data_for_authority(database, authority);
    };
    s.open_ruvek_store = [](const RuvekState& ruvek, const ActiveAccountAuthority& authority) -> Result<void> {
        if (!ruvek) return {};
        return ruvek::commands::open_store_following_marks(*ruvek, authority);
    };
    s.promote_onboarding_facts = [](const MemoryState& memory, const Path& root) -> Result<void> {
        if (!memory) return {};
        TRY(memory::documents::promote_onboarding_vault_facts_once(*memory, root));
        return {};
    };
    s.initialize_account_knowledge = accounts::initialize_authenticated_account_knowledge;
    s.initialize_background = background::initialize;
    s.schedule_velmarr_remote_turn_coordinator = ondova::velmarr_bridge::schedule_velmarr_remote_turn_coordinator;
    s.start_runtime_agents = runtime_agents::start_on_launch;
    s.initialize_scheduler = scheduler::worker::initialize;
    s.initialize_second_brain = second_brain::initialize;
    s.schedule_account_session_cleanup_retry = session_cleanup::schedule_account_session_cleanup_retry;
    s.start_account_session_refresh = accounts::service::start_session_refresh;
    s.set_account_commands_enabled = std::move(shell.set_account_commands_enabled);
    s.start_runtime_usage = runtime_usage::start;
    s.refresh_connected_kelda_runtimes = vault::refresh_connected_kelda_runtimes_on_startup;
    s.start_local_control = local_control::start;
    s.write_stderr_line = [](std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        std::fputs(text.c_str(), stderr);
    };
    return s;
}

ExitSteps production_exit_steps() {
    ExitSteps e;
    e.stop_runtime_agents = runtime_agents::runner::stop_all_for_exit;
    e.stop_account_session_refresh = accounts::service::stop_session_refresh;
    e.stop_second_brain = [] { second_brain::stop_worker(); };
    e.stop_scheduler = [] { scheduler::worker::stop_for_exit(); };
    e.stop_team_seats = [] { teams::stop_seats_for_exit(); };
    e.stop_dashboard_tunnels = machines::commands::stop_dashboard_tunnels;
    e.stop_local_control = local_control::stop;
    e.stop_network_scans = [] { machines::network_scan::local_network_scans().cancel_all_for_exit(); };
    e.stop_model_file_checks = ruvek::local_commands::stop_local_model_adds;
    e.stop_startup_threads = [] {
        runtime_usage::stop();
        vault::stop_kelda_startup_refresh();
    };
    e.prepare_velmarr_for_shutdown = [](velmarr::VelmarrRuntime& runtime) {
        runtime.prepare_for_shutdown();
        static_cast<void>(ondova::velmarr_bridge::stop_velmarr_remote_turn_coordinator(
            ondova::velmarr_bridge::COORDINATOR_EXIT_GRACE));
    };
    e.close_provider_oauth_window = background::close_provider_oauth_window;
    // A start that stopped opened no workspace for this session, so its exit
    // touches none: the sync would resolve the user profile (rewriting the
    // registry) and publish exports into the database.
    e.synchronize_on_exit = [] {
        if (startup_finished()) ondova::outbound::synchronize_on_exit();
    };
    e.stop_all_oauth_callback_listeners = providers::stop_all_oauth_callback_listeners;
    e.write_snapshot_files = [] {
        if (!startup_finished()) return;
        // No refresh of the session runs beside this one or after it.
        talix::workspace::stop_snapshot_refreshes();
        // Only a workspace this process initialised; nothing is made here.
        auto root = talix::workspace::workspace_root_read_only();
        if (!root) return;
        if (auto written = talix::workspace::refresh_snapshot_files(*root); !written)
            std::fprintf(stderr, "TALIX OS snapshot files could not be written: %s\n", written.error().c_str());
    };
    e.settle_storage = [] {
        if (!startup_finished()) return;
        auto root = talix::workspace::workspace_root_read_only();
        if (root) talix::workspace::settle_storage_before_exit(*root);
    };
    return e;
}

}  // namespace talix::startup
