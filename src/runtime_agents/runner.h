// Running phone-run turns. Not built yet: no turn ever runs, so stopping them
// has nothing to do. The exit handler calls it on the main thread.
#pragma once

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::runtime_agents::runner {

// Stops every running phone-run turn process and waits for their threads;
// safe when none runs.
void stop_all_for_exit(dispatcher::AppHandle& app);

}  // namespace talix::runtime_agents::runner
