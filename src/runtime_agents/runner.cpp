#include "runtime_agents/runner.h"

namespace talix::runtime_agents::runner {

void stop_all_for_exit(dispatcher::AppHandle&) {}

void stop_turns(std::string_view, const std::vector<std::string>&) {}

void notify_events() {}

}  // namespace talix::runtime_agents::runner
