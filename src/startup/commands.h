// The commands of the application shell: the window-chrome colours, the
// workspace repair status and start-up's progress, and the table that registers them with the
// dispatcher. Any thread (both run on the main thread through the dispatcher).
#pragma once

#include <string>

#include "base/result.h"
#include "dispatcher/command.h"
#include "startup/repair_status.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::startup {

// Accepts the title-bar and title-text colours as the interface writes them.
// This desktop draws its own window frame, so nothing is changed: the texts
// are not parsed, nothing is stored and no event is sent.
void apply_window_chrome(dispatcher::AppHandle& app, const std::string& caption_color, const std::string& text_color);

// A copy of the published repair status, with a Start fresh's wait as it
// stands now (with_start_fresh_now).
WorkspaceRepairStatus read_workspace_repair_status(const WorkspaceRepairStatus& status);

// apply_window_chrome (app, captionColor, textColor),
// read_workspace_repair_status (the status from managed state) and
// read_startup_progress (answered also while start-up runs).
dispatcher::CommandTable command_table();

}  // namespace talix::startup
