#include "runtime_agents/runner.h"

namespace talix::runtime_agents::runner {

void stop_all_for_exit(dispatcher::AppHandle&) {}

}  // namespace talix::runtime_agents::runner
