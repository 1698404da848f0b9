// The workspace initialisation as start-up runs it on the main thread: the
// same steps as initialize_workspace_at, with the snapshot files handed to the
// snapshot writer's thread instead of written in place, so the window's
// thread never waits on their flushes. Any thread may call it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace talix::workspace {

// initialize_workspace_at(root) up to and including the state document, then
// write_snapshot_files_later(root, state, on_snapshot_error). A failing step
// before the snapshots ends the run with its error sentence, as there; a
// failing snapshot write reaches `on_snapshot_error` later, on the writer's
// thread. The run is remembered (initialization_holds) once the state is
// loaded.
[[nodiscard]] Result<void> initialize_workspace_for_startup(
    const std::filesystem::path& root, std::function<void(const std::string& error)> on_snapshot_error);

}  // namespace talix::workspace
