// Phone-run runtime agents at process start: the turns a previous run left
// running are ended and their leftover process groups stopped, then a
// scheduling pass starts the queued turns. Start-up calls it on the main
// thread; the pass runs on its own thread.
#pragma once

namespace talix::runtime_agents {

// Ends the phone-run turns that the previous process left running, after
// stopping any of their process groups that outlived it, and kicks the
// turn scheduler.
void start_on_launch();

}  // namespace talix::runtime_agents
