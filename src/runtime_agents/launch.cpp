#include "runtime_agents/launch.h"

#include <cstdio>

#include "runtime_agents/environment.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/schedule.h"
#include "runtime_agents/store.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents {

void start_on_launch() {
    auto env = RuntimeAgentsEnv::production();
    if (!env) return;
    auto database = (*env)->open_db();
    Result<std::int64_t> recovered =
        database ? store::recover_after_restart(*database) : Result<std::int64_t>(fail(database.error()));
    // The error text may name paths of the workspace; only the fact is logged.
    if (!recovered)
        std::fputs("runtime agent restart recovery needs attention\n", stderr);
    else if (*recovered > 0)
        runner::notify_events();
    runner::kick(*env);
}

}  // namespace talix::runtime_agents
