#include "startup/commands.h"

#include <nlohmann/json.hpp>

#include "app_reset/start_fresh.h"
#include "startup/progress.h"
#include "workspace/workspace_root.h"

namespace talix::startup {

void apply_window_chrome(dispatcher::AppHandle&, const std::string&, const std::string&) {}

WorkspaceRepairStatus read_workspace_repair_status(const WorkspaceRepairStatus& status) {
    // A Start fresh can begin waiting, or finish, after start-up published
    // the status: it is told as it stands. Looked at without making the
    // workspace: a start that stopped before making it leaves nothing.
    auto root = workspace::workspace_root_read_only();
    if (!root) return status;
    return with_start_fresh_now(status, app_reset::start_fresh_waiting(*root));
}

dispatcher::CommandTable command_table() {
    using dispatcher::app;
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::state;
    dispatcher::CommandTable table;
    table.push_back(command<&apply_window_chrome>("apply_window_chrome", app(), arg<std::string>("captionColor"),
                                                  arg<std::string>("textColor")));
    table.push_back(command<&read_workspace_repair_status>("read_workspace_repair_status",
                                                           state<WorkspaceRepairStatus>("state")));
    table.push_back(command<&read_startup_progress>("read_startup_progress"));
    return table;
}

}  // namespace talix::startup
