// The run-event handler: turns the shell's two exit events into the exit
// sequence (phone-run turns, Velmarr's child processes, the provider sign-in
// window, a last phone sync and the sign-in callback listeners) and ignores
// every other event. Keeps no state; the shell calls it on the main thread.
#pragma once

#include <functional>

namespace talix::dispatcher {
class AppHandle;
class StateRegistry;
}  // namespace talix::dispatcher
namespace talix::velmarr {
class VelmarrRuntime;
}

namespace talix::startup {

enum class RunEvent {
    exit_requested,  // an exit was asked for; this handler never cancels it
    exit,            // the event loop is ending
    other,           // windows, web views, ready, resumed, menus, tray, ...
};

// The operations of the exit sequence. Each must tolerate running twice: an
// ordinary exit raises exit_requested and then exit.
struct ExitSteps {
    std::function<void(dispatcher::AppHandle& app)> stop_runtime_agents;
    std::function<void(velmarr::VelmarrRuntime& runtime)> prepare_velmarr_for_shutdown;
    std::function<void(dispatcher::AppHandle& app)> close_provider_oauth_window;
    // Runs the last phone sync once per process, waiting a bounded time.
    std::function<void()> synchronize_on_exit;
    std::function<void()> stop_all_oauth_callback_listeners;
    // Stops the scheduled renewal of the account session.
    std::function<void()> stop_account_session_refresh;
    // Ends the second brain's worker, waiting a bounded time for its tick.
    std::function<void()> stop_second_brain;
    // Stops the scheduler's worker, cancelling the Ruvek run it executes.
    std::function<void()> stop_scheduler;
    // Stops the running Teams seats' tools, waiting a bounded time.
    std::function<void()> stop_team_seats;
    // Stops and reaps the dashboards' session tunnels (ssh children).
    std::function<void()> stop_dashboard_tunnels;
    // Ends the local control socket's listener and joins its connections.
    std::function<void()> stop_local_control;
    // Stops and joins the threads the end of start-up began: the runtime
    // usage poller and the Kelda refresh (each ends within a few seconds).
    std::function<void()> stop_startup_threads;
    // Cancels every running local network scan, abandoning its lookups, so
    // the workers the exit drains are not held by them.
    std::function<void()> stop_network_scans;
    // Stops the checks of model files being added (their probe children),
    // so the local model's lane the exit drains is not held by one.
    std::function<void()> stop_model_file_checks;
    // Writes the workspace's snapshot files whose content the session
    // changed without writing them, so the next start finds them current.
    std::function<void()> write_snapshot_files;
    // Leaves the storage as the next start checks it: the phone link's
    // storage mark over what the session changed, the memory log copied.
    std::function<void()> settle_storage;
};

// Both exit events first cancel the network scans and the model file checks.
// exit_requested: the shutdown steps (Velmarr's shutdown when a runtime is
// registered, the sign-in window, the exit sync, the callback listeners).
// exit: first the local control socket, then the phone-run runtime agents, the Teams seats, the dashboards'
// tunnels, the account session's renewal, the second brain, the scheduler
// and the threads the end of start-up began, then the shutdown steps, the
// snapshot files, once nothing is left that could change them, and last the
// storage's settling.
// Other events: nothing. Reports nothing.
void handle_run_event(const ExitSteps& steps, dispatcher::AppHandle& app, const dispatcher::StateRegistry& states,
                      RunEvent event);

}  // namespace talix::startup
