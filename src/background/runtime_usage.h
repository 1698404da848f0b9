// The runtime usage poller. Not built yet: no poller starts. Start-up calls
// it on the main thread.
#pragma once

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::runtime_usage {

// Starts the runtime usage poller thread.
void start(dispatcher::AppHandle& app);

}  // namespace talix::runtime_usage
