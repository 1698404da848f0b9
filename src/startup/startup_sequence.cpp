#include "user_profiles/commands/profile_removal.h"
#include "startup/startup_sequence.h"

#include <atomic>

#include <sys/statvfs.h>

#include <array>
#include <chrono>
#include <thread>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "app_reset/start_fresh.h"
#include "app_wipe/pending_wipe.h"
#include "base/files.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/state_registry.h"
#include "startup/progress.h"
#include "startup/repair_status.h"
#include "storage/sqlite.h"
#include "memory/commands/state.h"
#include "ruvek/integration.h"
#include "velmarr/runtime.h"
#include "voice/command_state.h"

namespace talix::startup {
namespace {

// How the start-up note of a Start fresh finished from its journal begins;
// one that could not finish says so after START_FRESH_RESUMING instead.
constexpr std::string_view SQLITE_IO_ERROR = "disk I/O error";
// Below this much room for an unprivileged writer the disk counts as full.
constexpr std::uint64_t FULL_DISK_FREE_BYTES = 1024 * 1024;

// Whether the file system that holds `root` (or its nearest existing
// parent) has no room left to write.
bool workspace_disk_has_no_space(const std::filesystem::path& root) {
    std::filesystem::path probe = root;
    struct statvfs info {};
    while (::statvfs(probe.c_str(), &info) != 0) {
        if (!probe.has_parent_path() || probe.parent_path() == probe) return false;
        probe = probe.parent_path();
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize < FULL_DISK_FREE_BYTES;
}

// How often a start that waits for room looks at the disk again.
constexpr std::chrono::milliseconds ROOM_LOOK_EVERY{250};

// The one command a page is answered while start-up serves it: the rest
// wait until start-up has ended.
constexpr std::array<std::string_view, 1> SERVED_WHILE_STARTING = {READ_STARTUP_PROGRESS};

const std::string START_FRESH_COMPLETED_NOTE = std::string(app_reset::START_FRESH_RESUMING) + ". It is complete now";

// One run of the sequence. run() returns the error of a step that stops
// start-up; everything it built and did not register is released when it
// returns (its locals), before the stopped status is published.
class Sequence {
public:
    Sequence(const StartupSteps& steps, dispatcher::AppHandle& app, dispatcher::StateRegistry& states)
        : m_steps(steps), m_app(app), m_states(states) {}

    StartupOutcome run() {
        if (auto finished = run_steps(); !finished) {
            m_steps.set_account_commands_enabled(false);
            std::string reason = std::string(NOT_STARTED_PREFIX) + finished.error();
            if (files::names_full_disk(reason)) reason = files::full_disk_answer(reason);
            m_states.set_missing_reason(std::move(reason));
            // Lines collected so far, the held wipe message included, are
            // dropped: the stopping error is the only detail.
            // A database this start began and found no room to initialise
            // is no workspace anybody had.
            const bool began_on_full_disk =
                !m_workspace_existed.value_or(true) && files::names_full_disk(finished.error());
            WorkspaceMade made = m_steps.workspace_made ? m_steps.workspace_made() : WorkspaceMade::workspace;
            if (began_on_full_disk) made = WorkspaceMade::nothing;
            publish(stopped_status(std::move(finished).error(), made));
            m_outcome.finished = false;
        }
        return std::move(m_outcome);
    }

private:
    void add_line_on_error(const Result<void>& result, std::string_view prefix = {}) {
        if (!result && tolerate_full_disk(result)) return;
        if (!result) m_lines.push_back(std::string(prefix) + result.error());
    }

    // A step that failed only because its write found the disk full does not
    // stop start-up: what is stored can still be read, and the program runs
    // with one line naming the full disk (the first such error kept). Other
    // failures are returned unchanged.
    Result<void> tolerate_full_disk(Result<void> result) {
        if (result) return result;
        // SQLite names some writes that found no space "disk I/O error" (the
        // shared-memory index of a database whose writer was killed is
        // rebuilt in blocks the full disk no longer has): on a disk with no
        // space left that is the full disk too.
        const bool full = files::names_full_disk(result.error()) ||
                          (result.error().find(SQLITE_IO_ERROR) != std::string::npos && m_workspace_disk &&
                           workspace_disk_has_no_space(*m_workspace_disk));
        if (!full) return result;
        if (!m_full_disk) {
            m_full_disk = true;
            m_lines.push_back(std::string(FULL_DISK_LINE) + result.error());
        }
        return {};
    }

    // Runs `step` while the windows are served (only the progress read is
    // answered; every other command waits for start-up), with `phase` told
    // as the progress while it runs, and returns what it returned.
    template <class F>
    auto run_served(StartupPhase phase, F&& step) -> decltype(step()) {
        struct PhaseScope {
            explicit PhaseScope(StartupPhase told) { set_startup_phase(told); }
            ~PhaseScope() { set_startup_phase(StartupPhase::none); }
        };
        std::optional<decltype(step())> result;
        {
            const PhaseScope told(phase);
            m_app.serve_windows_while([&] { result.emplace(step()); }, SERVED_WHILE_STARTING);
        }
        return std::move(*result);
    }

    // Runs `step` until it does not fail for want of room to make a
    // database's index file: nothing stored there can be read without it,
    // so in place of stopping the start waits, served, with the window
    // saying why (StartupPhase::disk_full), and tries again as soon as the
    // disk has room. Steps given here leave nothing half-done when they
    // fail, so running one again is safe.
    template <class F>
    auto once_there_is_room(F&& step) -> decltype(step()) {
        for (;;) {
            auto result = step();
            if (result || !m_workspace_disk || !storage::missing_index_file(result.error())) return result;
            wait_for_room();
        }
    }

    void wait_for_room() {
        (void)run_served(StartupPhase::disk_full, [&] {
            // At least one look: the disk may have room again already.
            do {
                std::this_thread::sleep_for(ROOM_LOOK_EVERY);
            } while (workspace_disk_has_no_space(*m_workspace_disk));
            return true;
        });
    }

    template <class T>
    void register_state(const std::shared_ptr<T>& state, RegisteredState which) {
        if (state && m_states.manage(state)) m_outcome.registered.push_back(which);
    }

    void publish(WorkspaceRepairStatus status) {
        if (publish_workspace_repair_status(m_states, std::move(status)))
            m_outcome.registered.push_back(RegisteredState::repair_status);
    }

    Result<void> run_steps() {
        const StartupSteps& s = m_steps;

        s.remember_resource_dir();
        TRY(s.acquire_single_instance_guard());
        // Before anything is made on disk: without the keyring nothing can
        // be kept, and a pending wipe waits for a start that can finish.
        TRY(s.initialize_native_secret_store());
        s.ensure_default_workspace(STARTUP_REASON);
        std::optional<std::string> wipe_message = s.apply_pending_wipe_if_requested();

        {
            const Path first_root = TRY(s.workspace_root());
            m_workspace_disk = first_root;
            // This process holds the single-instance guard, so no other
            // writer of the root's snapshots is alive.
            s.tidy_workspace_files(first_root);
            // A workspace that has its database already can be read on a
            // full disk; a new one cannot start without writing it.
            std::error_code error;
            const bool existing = std::filesystem::is_regular_file(first_root / "system" / "talix.db", error);
            // The longest step of a start (after a phone delivered a large
            // history it checks every stored value the phone's data brought;
            // after an upgrade it migrates and indexes the old rows): the
            // window is served meanwhile and shows how far it has got.
            Result<void> initialized = once_there_is_room([&] {
                return run_served(StartupPhase::workspace, [&] { return s.initialize_workspace_at(first_root); });
            });
            m_workspace_existed = existing || initialized.has_value();
            TRY(existing ? tolerate_full_disk(std::move(initialized)) : std::move(initialized));
            if (s.continuity_storage_locked) {
                if (auto locked = s.continuity_storage_locked())
                    m_lines.push_back(continuity_locked_line(*locked));
            }
        }
        // Resolved again after the initialisation; every later step uses this one.
        const Path root = TRY(s.workspace_root());

        // Appended: the initialisation may already have named a full disk.
        for (std::string& line : s.reconcile_prepared_account_session_cleanups(root))
            m_lines.push_back(std::move(line));
        for (const std::string& line : s.reconcile_provider_credentials(root))
            m_lines.push_back(std::string(PROVIDER_CREDENTIALS_LINE_PREFIX) + line);
        if (wipe_message) {
            // A wipe that went through is done, like a Start fresh finished
            // here: its note reports work completed, nothing left pending.
            if (*wipe_message == app_wipe::WIPE_COMPLETED) ++m_finished_notes;
            m_lines.push_back(std::move(*wipe_message));
        }
        // Before the window can list the users or switch to a half-removed one.
        if (s.finish_interrupted_profile_removals) {
            for (std::string& line : s.finish_interrupted_profile_removals(root)) {
                if (line.ends_with(user_profiles::commands::REMOVAL_FINISHED_ENDING)) ++m_finished_notes;
                m_lines.push_back(std::move(line));
            }
        }
        // Before anything opens the account's memory database.
        std::optional<std::string> resumed = s.finish_interrupted_start_fresh(root);
        while (resumed && m_workspace_disk && storage::missing_index_file(*resumed)) {
            wait_for_room();
            resumed = s.finish_interrupted_start_fresh(root);
        }
        if (resumed) {
            // A run finished now is a note of what was done, not pending work.
            if (resumed->starts_with(START_FRESH_COMPLETED_NOTE)) ++m_finished_notes;
            m_lines.push_back(std::move(*resumed));
        }

        std::optional<storage::Connection> database = TRY(once_there_is_room([&] { return s.open_database(root); }));
        storage::Connection* db = database ? &*database : nullptr;

        auto checked = s.ensure_installation_identity(db);
        if (!checked) {
            // Only a key that is missing or does not match is survivable, and
            // only with the stored row's ids: a new identity is never made here.
            if (!checked.error().starts_with(IDENTITY_REPAIR_PREFIX)) return fail(std::move(checked).error());
            auto stored = s.load_installation_identity(db);
            if (!stored || !*stored) return fail(std::move(checked).error());
            m_lines.push_back(std::string(PHONE_LINK_OFF_LINE_PREFIX) + checked.error());
            checked = std::move(*stored);
        }
        const auto identity = std::move(*checked);
        const std::string device_id = identity ? identity->device_id : std::string();
        const std::string runtime_id = identity ? identity->runtime_id : std::string();

        // Before the account is bound, so an expired session is renewed there.
        s.start_account_session_refresh();
        MemoryState memory = TRY(once_there_is_room([&] {
            return s.memory_state(MemoryStateRequest{root, root / "system" / "memory", root / "system" / "talix.db",
                                                     device_id, runtime_id});
        }));
        TRY(s.install_memory_continuity_state(memory));
        // Its migrations and its check of the phone's data run over the
        // same stored rows as the workspace's: served like it.
        RuvekState ruvek = TRY(once_there_is_room(
            [&] { return run_served(StartupPhase::assistant, [&] { return s.ruvek_state(root, memory); }); }));
        TRY(s.install_ruvek_continuity_state(ruvek));
        TRY(s.install_peer_sync_doorbell(device_id));
        VoiceState voice = s.voice_state(root);
        // Velmarr stages its state on disk as it starts; on a full disk it
        // stays off (its commands say why) and the rest starts.
        VelmarrState velmarr;
        if (auto built = s.velmarr_runtime(root, memory))
            velmarr = std::move(*built);
        else
            TRY(tolerate_full_disk(fail(std::move(built).error())));

        if (auto account = s.active_account(db))
            add_line_on_error(s.import_native_skills(db, account->owner_account_ref, root), SKILLS_IMPORT_LINE_PREFIX);
        attach_transcript_sources(db, root);

        // A phone turn the repair cannot end yet (a row it cannot settle)
        // must not keep the program from starting: the repair runs again at
        // the next start or sign-in, and the coordinator is installed anyway.
        add_line_on_error(s.repair_velmarr_remote_turns(db, velmarr), VELMARR_RECOVERY_PENDING_LINE_PREFIX);
        TRY(tolerate_full_disk(s.install_velmarr_remote_turn_coordinator(velmarr)));

        // The account's memory database is migrated and its notes read
        // here (every stored memory on the first start after an upgrade):
        // served too, with the transition lock taken and released on the
        // step's own thread, so the window's thread never holds it.
        const bool authenticated = TRY(once_there_is_room(
            [&] { return run_served(StartupPhase::account, [&] { return bind_account(db, root, memory, ruvek); }); }));
        s.initialize_account_knowledge(authenticated, velmarr, m_lines);

        register_state(ruvek, RegisteredState::ruvek);
        register_state(voice, RegisteredState::voice);
        register_state(velmarr, RegisteredState::velmarr);
        register_state(memory, RegisteredState::memory);

        // The companion takes this connection over for its writes. SQLite
        // syncs the log's folder once per connection, and this is the kept
        // one the initialisation has just written through, handed out again.
        db = nullptr;
        TRY(tolerate_full_disk(
            s.initialize_background(m_app, m_states, root, device_id, std::exchange(database, std::nullopt))));
        s.schedule_velmarr_remote_turn_coordinator();
        s.start_runtime_agents();
        TRY(tolerate_full_disk(s.initialize_scheduler(m_app, m_states, root, device_id)));
        TRY(tolerate_full_disk(s.initialize_second_brain(m_app, m_states)));
        add_line_on_error(s.schedule_account_session_cleanup_retry(root));

        s.set_account_commands_enabled(true);
        // A part left off for want of space answers with the full disk.
        if (m_full_disk) m_states.set_missing_reason(std::string(FULL_DISK_STATE_MISSING));
        publish(finished_status(std::move(m_lines), m_finished_notes));
        m_outcome.finished = true;

        s.start_runtime_usage(m_app);
        s.refresh_connected_kelda_runtimes(m_app);
        if (auto control = s.start_local_control(m_app); !control)
            s.write_stderr_line(std::string(LOCAL_CONTROL_UNAVAILABLE_PREFIX) + control.error());
        return {};
    }

    // Attaches coding-agent transcript folders for the signed-in account.
    // Any miss before the call (no account, no memory database, it does not
    // open, HOME unset) skips the step without a line.
    void attach_transcript_sources(storage::Connection* db, const Path& root) {
        auto account = m_steps.active_account(db);
        if (!account) return;
        const Path memory_database =
            root / "system" / "memory" / "accounts" / account->owner_account_ref / "talix.db";
        std::error_code error;
        if (!std::filesystem::exists(memory_database, error)) return;
        auto connection = storage::Connection::open(memory_database.string(), {.mode = storage::OpenMode::ReadWrite});
        auto home = m_steps.home_folder();
        if (!connection || !home) return;
        add_line_on_error(m_steps.auto_attach_sessions(*connection, Path(*home)), SESSION_SOURCES_LINE_PREFIX);
    }

    // Binds the memory and Ruvek states to the signed-in account under the
    // transition lock; true when an account was bound. The lock is released
    // before the onboarding facts are promoted, which take their own locks.
    Result<bool> bind_account(storage::Connection* db, const Path& root, const MemoryState& memory,
                              const RuvekState& ruvek) {
        const StartupSteps& s = m_steps;
        PoisonableMutex::Guard transition = TRY(s.account_transition());
        const std::optional<ActiveAccountAuthority> account = TRY(s.current_account(db));
        if (!account) return false;
        if (s.account_reconnect_required(db)) return false;
        if (auto valid = s.validate_account_session(account->owner_account_ref); !valid) {
            m_lines.push_back(std::move(valid).error());
            return false;
        }
        TRY(s.activate_memory_account(memory, account->account_id));
        add_line_on_error(s.claim_legacy_memory(memory, account->owner_account_ref));
        add_line_on_error(s.claim_legacy_user_data(db, *account));
        add_line_on_error(s.open_ruvek_store(ruvek, *account));
        transition.unlock();
        add_line_on_error(s.promote_onboarding_facts(memory, root));
        return true;
    }

    const StartupSteps& m_steps;
    dispatcher::AppHandle& m_app;
    dispatcher::StateRegistry& m_states;
    std::vector<std::string> m_lines;
    // The workspace root first resolved, whose disk a failed write is
    // checked against.
    std::optional<Path> m_workspace_disk;
    // Whether the workspace database was there before this start or its
    // initialisation made it whole; unknown before that step.
    std::optional<bool> m_workspace_existed;
    // How many of m_lines report leftover work completed at this start.
    std::size_t m_finished_notes = 0;
    bool m_full_disk = false;
    StartupOutcome m_outcome;
};

}  // namespace

namespace {
std::atomic<bool> g_last_run_finished{false};
}  // namespace

StartupOutcome run_startup_sequence(const StartupSteps& steps, dispatcher::AppHandle& app,
                                    dispatcher::StateRegistry& states) {
    g_last_run_finished.store(false);
    StartupOutcome outcome = Sequence(steps, app, states).run();
    g_last_run_finished.store(outcome.finished);
    return outcome;
}

bool startup_finished() { return g_last_run_finished.load(); }

}  // namespace talix::startup
