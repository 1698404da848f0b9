// The start-up sequence: brings the core up in a fixed order when the shell's
// event loop is ready, and publishes the workspace repair status that tells
// the interface how it went. Every operation it calls comes from a
// StartupSteps object, so the shell binds the real ones
// (production_startup_steps) and tests replace any of them. Runs once per
// process, on the main thread; the long steps (the workspace initialisation,
// the Ruvek state and the account binding) run on the application's setup
// thread while the main thread serves the windows (AppHandle::
// serve_windows_while), one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "base/poisonable_mutex.h"
#include "startup/repair_status.h"
#include "base/result.h"
#include "ondova/identity.h"
#include "storage/sqlite.h"

namespace talix::dispatcher {
class AppHandle;
class StateRegistry;
}  // namespace talix::dispatcher
namespace talix::memory::commands {
class MemoryCommandState;
}
namespace talix::ruvek::integration {
class RuvekCommandState;
}
namespace talix::velmarr {
class VelmarrRuntime;
}
namespace talix::voice {
class VoiceCommandState;
}

namespace talix::startup {

using MemoryState = std::shared_ptr<memory::commands::MemoryCommandState>;
using RuvekState = std::shared_ptr<ruvek::integration::RuvekCommandState>;
using VoiceState = std::shared_ptr<voice::VoiceCommandState>;
using VelmarrState = std::shared_ptr<velmarr::VelmarrRuntime>;
using ActiveAccountAuthority = accounts::authority::ActiveAccountAuthority;
using Path = std::filesystem::path;

// Line prefixes of the steps that compose their own start-up line.
inline constexpr std::string_view SKILLS_IMPORT_LINE_PREFIX = "Skills catalog import needs attention: ";
inline constexpr std::string_view SESSION_SOURCES_LINE_PREFIX = "Session source detection needs attention: ";
inline constexpr std::string_view PROVIDER_CREDENTIALS_LINE_PREFIX = "Provider credential cleanup needs attention: ";
// The one line start-up writes to standard error itself (without newline).
inline constexpr std::string_view LOCAL_CONTROL_UNAVAILABLE_PREFIX = "TALIX local control unavailable: ";
inline constexpr std::string_view STARTUP_REASON = "startup";
// An installation identity whose signing key is missing or no longer matches
// does not stop start-up: the phone link stays off and the repair status
// carries this prefix and the identity's own sentence.
inline constexpr std::string_view IDENTITY_REPAIR_PREFIX = "identity_repair_required: ";
inline constexpr std::string_view VELMARR_RECOVERY_PENDING_LINE_PREFIX = "Velmarr remote-turn recovery remains pending: ";
inline constexpr std::string_view PHONE_LINK_OFF_LINE_PREFIX = "Phone link is off until the installation identity is repaired: ";
// The keyring step's stopping texts: the reason first, then what to do.
// Every secret lives in the keyring, so start-up checks it before it makes
// any folder (the agents' folder, the workspace).
inline constexpr std::string_view KEYRING_MISSING_STOP =
    "vault_secure_storage_unavailable: TALIX OS keeps every secret in your desktop's keyring and found none it can "
    "use in this session. Install a Secret Service keyring such as GNOME Keyring (the Debian package "
    "gnome-keyring), sign in to the desktop again so that it runs, then start TALIX OS again.";
inline constexpr std::string_view KEYRING_LOCKED_STOP =
    "keyring_locked: TALIX OS keeps every secret in your desktop's keyring, and the keyring is locked. Unlock it "
    "(sign in to the desktop again, or unlock the \"Login\" keyring in Passwords and Keys), then start TALIX OS "
    "again.";

// What the memory state is built from.
struct MemoryStateRequest {
    Path root;           // the workspace root, also the root of artifact imports
    Path memory_root;    // <root>/system/memory
    Path database_path;  // <root>/system/talix.db
    std::string device_id;
    std::string runtime_id;
};

// One callable per operation of the sequence, named after it. A managed state
// that its subsystem does not build yet is a null pointer: the callables that
// take it receive the null, and nothing is registered for it. The workspace
// database is a null Connection* while it is not built.
struct StartupSteps {
    // Looks up the application's resource folder and keeps it for the local
    // model engine; an unresolved folder is ignored.
    std::function<void()> remember_resource_dir;
    std::function<Result<void>()> acquire_single_instance_guard;
    std::function<void(std::string_view reason)> ensure_default_workspace;
    std::function<std::optional<std::string>()> apply_pending_wipe_if_requested;
    std::function<Result<void>()> initialize_native_secret_store;
    std::function<Result<Path>()> workspace_root;
    // Removes the temporary files and staging folders that a process ended
    // mid-write left in the root (the blob store's among them) and in the
    // coding tools' settings folders, takes other users' access off the
    // workspace's files, and stops the Teams seats' tools and dashboard
    // tunnels an ended process left running, before anything writes there.
    // Never fails.
    std::function<void(const Path& root)> tidy_workspace_files;
    // The state document the initialisation produces is not needed here.
    std::function<Result<void>(const Path& root)> initialize_workspace_at;
    // After it: the sentence of a continuity data key it could not load (the
    // workspace came up without it), or none. Unset reads as none.
    std::function<std::optional<std::string>()> continuity_storage_locked;
    std::function<std::vector<std::string>(const Path& root)> reconcile_prepared_account_session_cleanups;
    // Finishes the signed-in account's staged provider clean-ups and removes
    // the API keys a stopped save left; the failures, one text each.
    std::function<std::vector<std::string>(const Path& root)> reconcile_provider_credentials;
    // Finishes every removal of a local user that a stop cut short; one
    // note per removal. Unset finishes none.
    std::function<std::vector<std::string>(const Path& root)> finish_interrupted_profile_removals;
    // Finishes a Start fresh that stopped between its two commits; its note
    // when there was one.
    std::function<std::optional<std::string>(const Path& root)> finish_interrupted_start_fresh;
    std::function<Result<std::optional<storage::Connection>>(const Path& root)> open_database;
    std::function<Result<std::optional<ondova::identity::OndovaInstallationIdentity>>(storage::Connection* database)>
        ensure_installation_identity;
    // The identity's row as stored, without the key check; for a start-up
    // whose key check failed. Never creates one.
    std::function<Result<std::optional<ondova::identity::OndovaInstallationIdentity>>(storage::Connection* database)>
        load_installation_identity;
    std::function<Result<MemoryState>(const MemoryStateRequest& request)> memory_state;
    std::function<Result<void>(MemoryState memory)> install_memory_continuity_state;
    std::function<Result<RuvekState>(const Path& root, MemoryState memory)> ruvek_state;
    std::function<Result<void>(RuvekState ruvek)> install_ruvek_continuity_state;
    std::function<Result<void>(std::string_view device_id)> install_peer_sync_doorbell;
    std::function<VoiceState(const Path& root)> voice_state;
    std::function<Result<VelmarrState>(const Path& root, MemoryState memory)> velmarr_runtime;
    // The signed-in account for steps that only run with one.
    std::function<Result<ActiveAccountAuthority>(storage::Connection* database)> active_account;
    std::function<Result<void>(storage::Connection* database, std::string_view owner_account_ref, const Path& root)>
        import_native_skills;
    // The HOME variable; none when unset.
    std::function<std::optional<std::string>()> home_folder;
    std::function<Result<void>(storage::Connection& memory_database, const Path& home)> auto_attach_sessions;
    std::function<Result<void>(storage::Connection* database, const VelmarrState& runtime)>
        repair_velmarr_remote_turns;
    std::function<Result<void>(VelmarrState runtime)> install_velmarr_remote_turn_coordinator;
    // Account binding, under the account-authority transition lock.
    std::function<Result<PoisonableMutex::Guard>()> account_transition;
    std::function<Result<std::optional<ActiveAccountAuthority>>(storage::Connection* database)> current_account;
    std::function<Result<void>(std::string_view owner_account_ref)> validate_account_session;
    // Whether the signed-in account waits for the user to sign in again (the
    // service refused to renew its session): it is left unbound, without a
    // line, since the account area already says what to do.
    std::function<bool(storage::Connection* database)> account_reconnect_required;
    std::function<Result<void>(const MemoryState& memory, std::int64_t account_id)> activate_memory_account;
    std::function<Result<void>(const MemoryState& memory, std::string_view owner_account_ref)> claim_legacy_memory;
    std::function<Result<void>(storage::Connection* database, const ActiveAccountAuthority& authority)>
        claim_legacy_user_data;
    std::function<Result<void>(const RuvekState& ruvek, const ActiveAccountAuthority& authority)> open_ruvek_store;
    std::function<Result<void>(const MemoryState& memory, const Path& root)> promote_onboarding_facts;
    // May append one line; never fails.
    std::function<void(bool authenticated, const VelmarrState& runtime, std::vector<std::string>& lines)>
        initialize_account_knowledge;
    // Takes over start-up's own connection (none when it has none): start-up
    // uses it no more.
    std::function<Result<void>(dispatcher::AppHandle& app, dispatcher::StateRegistry& states, const Path& root,
                               std::string_view device_id, std::optional<storage::Connection> database)>
        initialize_background;
    std::function<void()> schedule_velmarr_remote_turn_coordinator;
    std::function<void()> start_runtime_agents;
    std::function<Result<void>(dispatcher::AppHandle& app, dispatcher::StateRegistry& states, const Path& root,
                               std::string_view device_id)>
        initialize_scheduler;
    std::function<Result<void>(dispatcher::AppHandle& app, dispatcher::StateRegistry& states)> initialize_second_brain;
    std::function<Result<void>(const Path& root)> schedule_account_session_cleanup_retry;
    // Starts renewing the signed-in account's session before it expires (and
    // lets the memory-session check renew an expired one); never fails.
    std::function<void()> start_account_session_refresh;
    // Writes ACCOUNT_COMMANDS_ENABLED.
    std::function<void(bool enabled)> set_account_commands_enabled;
    std::function<void(dispatcher::AppHandle& app)> start_runtime_usage;
    std::function<void(dispatcher::AppHandle& app)> refresh_connected_kelda_runtimes;
    std::function<Result<void>(dispatcher::AppHandle& app)> start_local_control;
    // Writes one line (the text without its line feed) to standard error.
    std::function<void(std::string_view line)> write_stderr_line;
    // Whether a workspace database is there, or else only the workspace's
    // folders, looked at without making anything, for the headline of a
    // start-up that stopped. Unset: taken as there.
    std::function<WorkspaceMade()> workspace_made;
};

// The managed-state types the sequence registers, in registration order.
enum class RegisteredState { ruvek, voice, velmarr, memory, repair_status };

// What a run did, for the shell's diagnostics and for tests.
struct StartupOutcome {
    bool finished = false;                 // false when a step stopped start-up
    std::vector<RegisteredState> registered;  // states this run registered, in order
};

// Runs the sequence: the single-instance guard, the workspace and its
// database, the installation identity, the managed states of memory, Ruvek,
// voice and Velmarr, the signed-in account's bindings, the workers, then the
// account commands and the repair status. A step that start-up cannot do
// without stops it: ACCOUNT_COMMANDS_ENABLED is set false, the stopped status
// carries that step's error, and no later step runs. Problems that only limit
// a feature become lines of the repair status. Never fails; every callable of
// `steps` must be set.
StartupOutcome run_startup_sequence(const StartupSteps& steps, dispatcher::AppHandle& app,
                                    dispatcher::StateRegistry& states);

// Whether the latest run of the sequence in this process finished (false
// before any run and while one runs). A start that stopped writes nothing
// on the way out either: the exit's phone sync and snapshot files ask this.
[[nodiscard]] bool startup_finished();

}  // namespace talix::startup
