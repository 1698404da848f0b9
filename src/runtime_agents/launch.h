// Phone-run runtime agents at process start. Not built yet: there are no
// turns to recover and no scheduler to start. Start-up calls it on the main
// thread.
#pragma once

namespace talix::runtime_agents {

// Recovers phone-run turns that the previous process left running and starts
// the turn scheduler.
void start_on_launch();

}  // namespace talix::runtime_agents
