// Re-checking the agent runtimes connected to the local brain after a start.
// Runtime connections are not built yet, so there is nothing to refresh.
// Start-up calls it on the main thread.
#pragma once

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::vault {

// Starts the background refresh of connected runtimes' configuration.
void refresh_connected_kelda_runtimes_on_startup(dispatcher::AppHandle& app);

}  // namespace talix::vault
