#include "machines/commands/dashboard_windows.h"
#include "machines/commands/machine_commands.h"

namespace talix::machines::commands {

dispatcher::CommandTable command_table() {
    using dispatcher::app;
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::optional_arg;
    dispatcher::CommandTable table;
    // Each of these waits on ssh, a child process or the disk and
    // keyring, and none depends on another's order.
    table.push_back(command<&discover_local_machine>("discover_local_machine", on_blocking_pool,
                                                     optional_arg<bool>("refresh")));
    table.push_back(command<&run_status_check>("run_status_check", on_blocking_pool, arg<std::string>("machineId")));
    table.push_back(command<&send_agent_message>("send_agent_message", on_blocking_pool, arg<std::string>("agentId"),
                                                 arg<std::string>("message"), optional_arg<bool>("allowSudo")));
    table.push_back(command<&get_agentic_runtime_preview>("get_agentic_runtime_preview", on_blocking_pool));
    table.push_back(command<&run_agent_tool_preview>("run_agent_tool_preview", on_blocking_pool,
                                                     arg<std::string>("seatId"), arg<std::string>("capabilityId")));
    table.push_back(command<&discover_agent_systems>("discover_agent_systems", on_blocking_pool,
                                                     arg<std::string>("machineId")));
    table.push_back(command<&discover_machine_dashboards>("discover_machine_dashboards", on_blocking_pool,
                                                          arg<std::string>("machineId")));
    table.push_back(command<&save_dashboard>("save_dashboard", on_blocking_pool, arg<DashboardInput>("input")));
    table.push_back(command<&resolve_dashboard_route>("resolve_dashboard_route", on_blocking_pool,
                                                      arg<std::string>("dashboardId"),
                                                      optional_arg<bool>("forceSessionTunnel"),
                                                      optional_arg<bool>("grantTailscaleOperator")));
    // Routes wait on the network and ssh: on the asynchronous runtime, each
    // window and view request carried over to the main thread. Hiding is
    // quick and answers on the main thread.
    table.push_back(command<&open_dashboard_window>("open_dashboard_window", app(), arg<std::string>("url"),
                                                    optional_arg<std::string>("dashboardId"),
                                                    optional_arg<std::string>("title")));
    table.push_back(command<&mount_dashboard_webview>(
        "mount_dashboard_webview", app(), arg<std::string>("url"), optional_arg<std::string>("dashboardId"),
        optional_arg<std::string>("title"), arg<DashboardWebviewBounds>("bounds")));
    table.push_back(command<&hide_dashboard_webview>("hide_dashboard_webview", app()));
    return table;
}

}  // namespace talix::machines::commands
