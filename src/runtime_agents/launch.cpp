#include "runtime_agents/launch.h"

namespace talix::runtime_agents {

void start_on_launch() {}

}  // namespace talix::runtime_agents
