#include "startup/commands.h"

#include <nlohmann/json.hpp>

#include "app_reset/start_fresh.h"
#include "startup/progress.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::startup {

void apply_window_chrome(dispatcher::AppHandle&, const std::string&, const std::string&) {}

WorkspaceRepairStatus read_workspace_repair_status(const WorkspaceRepairStatus& status) {
    // A lock of the sealed continuity values can go after start-up (a
    // removal or a Start fresh deleted the damaged value), and a Start fresh
    // can begin waiting, or finish: each is told as it stands. Looked at
    // without making the workspace: a start that stopped before making it
    // leaves nothing.
    WorkspaceRepairStatus now = with_continuity_lock_now(status, workspace::continuity_storage_locked());
    auto root = workspace::workspace_root_read_only();
    if (!root) return now;
    return with_start_fresh_now(std::move(now), app_reset::start_fresh_waiting(*root));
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
