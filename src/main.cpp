// Process entry: the two self-test switches, then the desktop run with the
// start-up sequence as its setup step and the exit sequence as its run-event
// handler.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <span>

#include <glib.h>
#include <unistd.h>

#include "accounts/service/account_connection.h"
#include "accounts/service/production_bindings.h"
#include "accounts/sign_in/account_transitions.h"
#include "background/companion.h"
#include "background/runtime_usage.h"
#include "background/clipboard_image.h"
#include "background/desktop_open.h"
#include "background/status_commands.h"
#include "knowledge/commands/search_command.h"
#include "knowledge/folder_catalog.h"
#include "knowledge/retrieval/conversation_sources.h"
#include "linux_updates/download.h"
#include "background/provider_oauth_window.h"
#include "context_compression/commands.h"
#include "host_process/host_process.h"
#include "memory/commands/command_table.h"
#include "memory/identity/command_table.h"
#include "memory/runtime_import/command_table.h"
#include "memory/vault/continuity_signing_command.h"
#include "memory/vault/vault_commands.h"
#include "native_lanes/commands.h"
#include "artifacts/commands/command_table.h"
#include "ondova/commands/command_table.h"
#include "ondova/profile_preferences/commands.h"
#include "ondova/velmarr_bridge/commands/commands.h"
#include "plans/commands.h"
#include "machines/network_scan/scan_commands.h"
#include "providers/provider_commands.h"
#include "providers/xai_device_commands.h"
#include "reflex/commands.h"
#include "runtime_permissions/commands/command_table.h"
#include "second_brain/commands.h"
#include "skills_catalog/commands/commands.h"
#include "teams/commands.h"
#include "machines/commands/machine_commands.h"
#include "vault/commands.h"
#include "kelda/commands.h"
#include "vault/sync/commands.h"
#include "ruvek/attachments/clipboard_text.h"
#include "ruvek/commands/commands.h"
#include "ruvek/local_commands/local_commands.h"
#include "ruvek/local_engine/local_engine.h"
#include "dispatcher/state_registry.h"
#include "local_control/approvals.h"
#include "local_control/session_actions.h"
#include "scheduler/commands.h"
#include "voice/commands.h"
#include "sessions/commands.h"
#include "shell/desktop_app.h"
#include "shell/shell_plugins.h"
#include "shell/single_instance.h"
#include "shell/plugins/opener.h"
#include "startup/commands.h"
#include "ruvek/local_selftest/local_selftest.h"
#include "startup/production_steps.h"
#include "startup/program_end.h"
#include "memory/commands/state.h"
#include "knowledge/folders/commands.h"
#include "knowledge/watch/folder_keeper.h"
#include "background/desktop_open.h"
#include "dispatcher/executor.h"
#include "velmarr/runtime.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/commands/command_table.h"
#include "velmarr/commands/session_events.h"
#include "vault/native_secret_store.h"
#include "workspace/workspace_root.h"
#include "app_reset/start_fresh.h"
#include "app_wipe/wipe.h"
#include "account_transfer/preview/command/command.h"
#include "user_profiles/active_workspace.h"
#include "user_profiles/commands/profile_commands.h"
#include "user_profiles/commands/profile_removal.h"
#include "workspace/commands/workspace_commands.h"
#include "providers/oauth/commands.h"
#include "zurirorer/commands/commands.h"

namespace {

// GLib 2.74's slice allocator keeps each thread's freed blocks in magazines
// and, on a later free, walks back to their slabs every magazine left unused
// for 15 seconds: an idle program that made a burst of D-Bus calls (a session
// renewal) paid over a millisecond on the bus thread half a minute later.
// Set to take its blocks from the process's allocator instead, as later GLib
// releases always do. The setting is taken only before GLib's first slice,
// which its own constructor makes, so it is made from the executable's
// pre-initialisation array, which runs before any library's constructor
// (and before the C library has set up the environment, so the G_SLICE
// variable cannot be used from here). It touches nothing but the slice
// allocator's static settings.
void slices_from_malloc(int, char**, char**) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}
[[gnu::used, gnu::section(".preinit_array")]] void (*slices_from_malloc_entry)(int, char**, char**) =
    &slices_from_malloc;

int run(int argc, char** argv) {
    using namespace talix;

    // The launcher self-test is chosen by an exact argument anywhere in argv,
    // the program path included, and nothing else is set up for it.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--self-test-host-process") == 0) {
            return host_process::appimage_self_test();
        }
    }
    if (ruvek::local_selftest::requested()) return ruvek::local_selftest::run(std::cout);
    shell::ACCOUNT_COMMANDS_ENABLED.store(false, std::memory_order_relaxed);

    workspace::commands::register_production_state_services();
    background::register_system_browser_opener([](std::string_view url) { return shell::plugins::open_url(url); });

    auto states = std::make_shared<dispatcher::StateRegistry>();
    // The account commands' state is in place before the shell can dispatch
    // anything; the commands themselves refuse until start-up sets the flag.
    accounts::service::manage_production_state(
        *states, [] { return shell::ACCOUNT_COMMANDS_ENABLED.load(std::memory_order_relaxed); });
    accounts::sign_in::manage_production_state(
        states, [] { return shell::ACCOUNT_COMMANDS_ENABLED.load(std::memory_order_relaxed); });
    states->manage(std::make_shared<workspace::commands::WorkspaceCommands>(workspace::commands::WorkspaceCommandBindings{
        .commands_enabled = [] { return shell::ACCOUNT_COMMANDS_ENABLED.load(std::memory_order_relaxed); },
        .repair_status =
            [weak = std::weak_ptr<dispatcher::StateRegistry>(states)]() -> std::optional<startup::WorkspaceRepairStatus> {
            const auto registry = weak.lock();
            if (!registry) return std::nullopt;
            const auto status = registry->get<startup::WorkspaceRepairStatus>();
            if (!status) return std::nullopt;
            return *status;
        },
    }));
    // A removal that waited for the keyring finishes on the scheduler's
    // tick, after Users on this PC read the list: the windows hear of it.
    user_profiles::commands::on_waiting_removals_finished([] {
        if (auto app = background::background_app())
            app->emit(user_profiles::commands::USER_PROFILES_CHANGED_EVENT, json::Ordered::object());
    });
    states->manage(std::make_shared<user_profiles::commands::ProfileCommands>(user_profiles::commands::ProfileCommandBindings{
        .commands_enabled = [] { return shell::ACCOUNT_COMMANDS_ENABLED.load(std::memory_order_relaxed); },
        .install_root = [] { return workspace::install_root(); },
        .running_profile_id = [] { return user_profiles::active_profile_id(); },
        .running_workspace_root = [] { return workspace::workspace_root(); },
    }));
    states->manage(std::make_shared<providers::ProviderSetupServices>(providers::production_provider_setup_services()));
    // What a conversation's choice of knowledge folders is checked against.
    states->manage(std::make_shared<knowledge::FolderCatalog>(
        [](std::string_view owner_account_ref) -> Result<std::vector<std::string>> {
            return knowledge::retrieval::account_folder_ids(TRY(workspace::workspace_root()), owner_account_ref);
        }));
    // The thread commands work on the runtime's own store, so there is one
    // state.json in memory; until start-up has made the runtime they answer
    // that Velmarr has not started.
    const auto velmarr_runtime = [weak = std::weak_ptr<dispatcher::StateRegistry>(states)] {
        const auto registry = weak.lock();
        return registry ? registry->get<velmarr::VelmarrRuntime>() : nullptr;
    };
    states->manage(std::make_shared<velmarr::commands::VelmarrStateAccess>(
        [weak = std::weak_ptr<dispatcher::StateRegistry>(states),
         velmarr_runtime]() -> Result<velmarr::commands::VelmarrStateParts> {
            const auto registry = weak.lock();
            auto memory = registry ? registry->get<memory::commands::MemoryCommandState>() : nullptr;
            auto runtime = velmarr_runtime();
            if (!memory || !runtime) return fail(std::string(velmarr::commands::STATE_NOT_STARTED));
            // The store lives as long as the runtime that owns it.
            std::shared_ptr<velmarr::StateStore> store(runtime, &runtime->state());
            return velmarr::commands::VelmarrStateParts{std::move(memory), std::move(store), runtime->paths()};
        },
        [velmarr_runtime](std::string_view session_id) {
            const auto runtime = velmarr_runtime();
            if (!runtime) return false;
            const auto sessions = runtime->active_run_sessions();
            return sessions && std::find(sessions->begin(), sessions->end(), session_id) != sessions->end();
        }));
    // The folders given as knowledge: the signed-in account's index beside
    // its memory, passes on the "knowledge" lane of the shell's executor.
    states->manage(std::make_shared<knowledge::folders::KnowledgeFolders>(knowledge::folders::KnowledgeFoldersBindings{
        .account_index = [weak = std::weak_ptr<dispatcher::StateRegistry>(states)]()
            -> Result<knowledge::folders::AccountIndex> {
            const auto registry = weak.lock();
            const auto memory = registry ? registry->get<memory::commands::MemoryCommandState>() : nullptr;
            constexpr std::string_view SIGN_IN = "Sign in to use knowledge folders.";
            if (!memory) return fail(std::string(SIGN_IN));
            auto active = memory->active_account_ref();
            if (!active && active.error() == memory::commands::NO_ACTIVE_ACCOUNT) return fail(std::string(SIGN_IN));
            std::string account_ref = TRY(std::move(active));
            const auto root = TRY(workspace::workspace_root());
            auto file = knowledge::folders::index_path(root, account_ref);
            return knowledge::folders::AccountIndex{std::move(account_ref), std::move(file)};
        },
        .run_on_lane =
            [weak = std::weak_ptr<dispatcher::StateRegistry>(states)](std::move_only_function<void()> task) {
                const auto registry = weak.lock();
                const auto executor = registry ? registry->get<dispatcher::Executor>() : nullptr;
                if (executor) executor->run_in_lane(dispatcher::lanes::KNOWLEDGE, std::move(task));
            },
        .open_file = [](const std::filesystem::path& path) { return background::launch_local_path(path, false); },
        .home = []() -> std::optional<std::filesystem::path> {
            const char* home = std::getenv("HOME");
            if (home == nullptr || *home == '\0') return std::nullopt;
            return std::filesystem::path(home);
        },
        // The conversations' knowledge is Ruvek's; before Ruvek has started
        // there is no conversation to choose a folder.
        .notes_default = [weak = std::weak_ptr<dispatcher::StateRegistry>(states)](
                             std::string_view account_ref) -> Result<bool> {
            const auto registry = weak.lock();
            const auto ruvek = registry ? registry->get<ruvek::integration::RuvekCommandState>() : nullptr;
            if (!ruvek) return false;
            return ruvek::commands::default_notes_knowledge(*ruvek, account_ref);
        },
        .leave_conversations = [weak = std::weak_ptr<dispatcher::StateRegistry>(states)](
                                   std::string_view account_ref, std::string_view folder_id,
                                   const std::function<Result<void>()>& remove) -> Result<void> {
            const auto registry = weak.lock();
            const auto ruvek = registry ? registry->get<ruvek::integration::RuvekCommandState>() : nullptr;
            if (!ruvek) return remove();
            return ruvek::commands::remove_folder_from_knowledge(*ruvek, account_ref, folder_id, remove);
        },
        .folders_changed =
            [weak = std::weak_ptr<dispatcher::StateRegistry>(states)] {
                const auto registry = weak.lock();
                if (const auto keeper = registry ? registry->get<knowledge::watch::FolderKeeper>() : nullptr)
                    keeper->refresh();
            },
    }));
    // The signed-in account's knowledge folders kept in step with the disk,
    // on threads of its own; told when the account or its folders change.
    states->manage(std::make_shared<knowledge::watch::FolderKeeper>(knowledge::watch::FolderKeeperBindings{
        .account_index = [weak = std::weak_ptr<dispatcher::StateRegistry>(states)]()
            -> Result<knowledge::folders::AccountIndex> {
            const auto registry = weak.lock();
            const auto folders = registry ? registry->get<knowledge::folders::KnowledgeFolders>() : nullptr;
            if (!folders) return fail("Sign in to use knowledge folders.");
            return folders->account_index();
        },
        .options = {},
        .progress =
            [](const json::Ordered& event) {
                if (auto app = background::background_app()) app->emit(knowledge::folders::PROGRESS_EVENT, event);
            },
    }));
    auto startup_steps = std::make_shared<startup::StartupSteps>(startup::production_startup_steps({
        // The interface is compiled into the program; the resource folder
        // holds what runs beside it (the Kelda setup tool).
        .resource_dir = [] { return ruvek::local_engine::installed_resource_dir(); },
        .acquire_single_instance_guard = [] { return shell::acquire_talix_desktop_single_instance_guard(); },
        .set_account_commands_enabled =
            [](bool enabled) { shell::ACCOUNT_COMMANDS_ENABLED.store(enabled, std::memory_order_relaxed); },
    }));
    auto exit_steps = std::make_shared<startup::ExitSteps>(startup::production_exit_steps());

    background::set_process_arguments(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    background::register_launch_at_login(background::LaunchAtLoginService{
        .is_enabled = [] { return shell::plugins::LaunchAtLogin(shell::ShellPlugins::standard_launch_at_login()).is_enabled(); },
        .enable = [] { return shell::plugins::LaunchAtLogin(shell::ShellPlugins::standard_launch_at_login()).enable(); },
        .disable = [] { return shell::plugins::LaunchAtLogin(shell::ShellPlugins::standard_launch_at_login()).disable(); },
    });

    shell::DesktopOptions options;
    options.commands.push_back(startup::command_table());
    options.commands.push_back(accounts::service::command_table());
    options.commands.push_back(accounts::sign_in::command_table());
    options.commands.push_back(workspace::commands::command_table());
    options.commands.push_back(context_compression::command_table());
    options.commands.push_back(memory::vault::command_table());
    options.commands.push_back(memory::vault::continuity_signing_command_table());
    options.commands.push_back(memory::commands::command_table());
    options.commands.push_back(memory::documents::command_table());
    options.commands.push_back(memory::runtime_import::command_table());
    options.commands.push_back(providers::command_table());
    options.commands.push_back(providers::oauth::command_table());
    options.commands.push_back(providers::xai_device_command_table());
    options.commands.push_back(ruvek::commands::command_table());
    options.commands.push_back(knowledge::commands::command_table());
    options.commands.push_back(ruvek::local_commands::command_table());
    options.commands.push_back(reflex::command_table());
    options.commands.push_back(runtime_permissions::commands::command_table());
    options.commands.push_back(native_lanes::command_table());
    options.commands.push_back(teams::command_table());
    options.commands.push_back(second_brain::commands::command_table());
    options.commands.push_back(machines::commands::command_table());
    options.commands.push_back(vault::command_table());
    options.commands.push_back(kelda::command_table());
    options.commands.push_back(vault::sync_command_table());
    options.commands.push_back(ondova::commands::command_table());
    options.commands.push_back(artifacts::commands::command_table());
    options.commands.push_back(skills_catalog::command_table());
    options.commands.push_back(ondova::velmarr_bridge::command_table());
    options.commands.push_back(velmarr::commands::command_table());
    options.commands.push_back(ondova::profile_preferences::profile_preference_command_table());
    options.commands.push_back(zurirorer::commands::command_table());
    options.commands.push_back(plans::command_table());
    options.commands.push_back(machines::network_scan::command_table());
    options.commands.push_back(sessions::command_table());
    options.commands.push_back(scheduler::commands::command_table());
    options.commands.push_back(voice::command_table());
    options.commands.push_back(local_control::session_command_table());
    options.commands.push_back(local_control::approval_command_table());
    options.commands.push_back(runtime_usage::command_table());
    options.commands.push_back(background::command_table());
    options.commands.push_back(background::desktop_open_command_table());
    options.commands.push_back(clipboard_image::command_table());
    // A long paste's text goes from the clipboard to the core, never through the page.
    ruvek::attachments::set_clipboard_text_reader(clipboard_image::read_text);
    options.commands.push_back(knowledge::folders::command_table());
    // Called on the main thread: the exit steps run as for any exit, then
    // the same program starts again in this process's place.
    const auto restart_program = [states, exit_steps, argv] {
        if (auto app = background::background_app()) {
            startup::handle_run_event(*exit_steps, *app, *states, startup::RunEvent::exit_requested);
            startup::handle_run_event(*exit_steps, *app, *states, startup::RunEvent::exit);
        }
        ::execv("/proc/self/exe", argv);
        std::_Exit(1);
    };
    options.commands.push_back(linux_updates::command_table(linux_updates::ShellSeams{
        .reveal = [](const std::filesystem::path& path) { return shell::plugins::reveal_path(path); },
        // Called on the main thread once the install is confirmed and the
        // running program is the system's: the exit steps run as for any
        // exit, then the same program starts again in this process's place.
        .restart = restart_program,
    }));
    options.commands.push_back(user_profiles::commands::command_table());
    options.commands.push_back(app_reset::command_table());
    options.commands.push_back(app_wipe::command_table(restart_program));
    options.commands.push_back(account_transfer::preview::command_table());
    options.states = states;
    // A second launch brings the window back through the companion, so the
    // tray's mode follows; one started at login ("--background") does not.
    {
        shell::ShellPlugins::Settings plugin_settings;
        plugin_settings.second_instance = [](dispatcher::AppHandle& app, std::span<const std::string> arguments) {
            if (std::ranges::find(arguments, background::BACKGROUND_ARGUMENT) != arguments.end()) return;
            background::activate_main_window(app);
        };
        options.plugins = std::make_shared<shell::ShellPlugins>(std::move(plugin_settings));
    }
    // The OS keyring connection the start-up sequence's keyring step needs is
    // opened while the window is built. That step's outcome is set once per
    // process, so it is the same whichever call makes it; the step waits for
    // this one if it is still connecting.
    options.warm_up = [] { (void)vault::initialize_native_secret_store(); };
    options.setup = [states, startup_steps](const std::shared_ptr<dispatcher::AppHandle>& app) {
        background::register_background_app(app);
        startup::run_startup_sequence(*startup_steps, *app, *states);
        // Indexing that a crash or a kill interrupted goes on where it stopped.
        if (auto folders = states->get<knowledge::folders::KnowledgeFolders>()) folders->resume_interrupted(app);
        // The signed-in account's folders are watched from now on.
        if (auto keeper = states->get<knowledge::watch::FolderKeeper>()) keeper->refresh();
        // A page that shows a Velmarr session hears of its new events.
        if (auto runtime = states->get<velmarr::VelmarrRuntime>())
            velmarr::commands::announce_session_events(runtime->state(), app);
    };
    // The companion decides what closing a window does; the shell carries it
    // out. A close it lets pass closes the window, and the application ends
    // when its last window has closed.
    options.window_event = [states](const shell::WindowEvent& event, shell::WindowEventControl& control,
                                    dispatcher::AppHandle&) {
        const auto kind = event.kind == shell::WindowEvent::Kind::close_requested
                              ? background::WindowEvent::close_requested
                              : background::WindowEvent::other;
        switch (background::handle_window_event(*states, event.label, kind)) {
            case background::WindowEventOutcome::pass:
                break;
            case background::WindowEventOutcome::hide_to_tray:
                control.prevent_close();
                control.hide_window();
                break;
            case background::WindowEventOutcome::exit_application:
                control.prevent_close();
                control.request_exit(0);
                break;
        }
    };
    options.run_event = [states, exit_steps](shell::ShellRunEvent event, dispatcher::AppHandle& app) {
        startup::handle_run_event(*exit_steps, app, *states,
                                  event == shell::ShellRunEvent::exit ? startup::RunEvent::exit
                                                                      : startup::RunEvent::exit_requested);
    };
    // The exit sequence has run by the time the shell returns; what it let
    // go may still use this function's state, so nothing is unwound.
    startup::end_program(shell::run_desktop_shell(argc, argv, std::move(options)));
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
