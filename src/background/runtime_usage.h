// The runtime usage poller. Not built yet: no poller starts and no report
// is stored. Start-up calls start on the main thread; run on any thread.
#pragma once

#include "base/json.h"
#include "base/result.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::runtime_usage {

// Starts the runtime usage poller thread.
void start(dispatcher::AppHandle& app);

// The runtime usage report the poller stored last, refreshed first when
// `refresh` is set. Blocks. No report is collected until the poller is
// built, so it answers as a workspace without one does.
[[nodiscard]] Result<json::Value> run(bool refresh);

}  // namespace talix::runtime_usage
