#include "startup/run_events.h"

#include "dispatcher/state_registry.h"
#include "velmarr/runtime.h"

namespace talix::startup {
namespace {

void run_shutdown_steps(const ExitSteps& steps, dispatcher::AppHandle& app, const dispatcher::StateRegistry& states) {
    // A start-up that stopped before the runtime was registered leaves no
    // Velmarr child processes to stop; the other steps still run.
    if (auto runtime = states.get<velmarr::VelmarrRuntime>()) steps.prepare_velmarr_for_shutdown(*runtime);
    steps.close_provider_oauth_window(app);
    steps.synchronize_on_exit();
    steps.stop_all_oauth_callback_listeners();
}

}  // namespace

void handle_run_event(const ExitSteps& steps, dispatcher::AppHandle& app, const dispatcher::StateRegistry& states,
                      RunEvent event) {
    if (event != RunEvent::other && steps.stop_network_scans) steps.stop_network_scans();
    if (event != RunEvent::other && steps.stop_model_file_checks) steps.stop_model_file_checks();
    switch (event) {
        case RunEvent::exit_requested:
            run_shutdown_steps(steps, app, states);
            break;
        case RunEvent::exit:
            if (steps.stop_local_control) steps.stop_local_control();
            steps.stop_runtime_agents(app);
            if (steps.stop_team_seats) steps.stop_team_seats();
            if (steps.stop_dashboard_tunnels) steps.stop_dashboard_tunnels();
            steps.stop_account_session_refresh();
            if (steps.stop_second_brain) steps.stop_second_brain();
            if (steps.stop_scheduler) steps.stop_scheduler();
            if (steps.stop_startup_threads) steps.stop_startup_threads();
            run_shutdown_steps(steps, app, states);
            if (steps.write_snapshot_files) steps.write_snapshot_files();
            if (steps.settle_storage) steps.settle_storage();
            break;
        case RunEvent::other:
            break;
    }
}

}  // namespace talix::startup
