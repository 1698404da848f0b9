// Phone-run runtime agents at process start: the turns a previous run left
// running are ended and their leftover process groups stopped. The turn
// scheduler is not built yet. Start-up calls it on the main thread.
#pragma once

namespace talix::runtime_agents {

// Ends the phone-run turns that the previous process left running, after
// stopping any of their process groups that outlived it.
void start_on_launch();

}  // namespace talix::runtime_agents
