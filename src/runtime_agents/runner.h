// Running phone-run turns. Not built yet: no turn ever runs, so stopping them
// has nothing to do and no long-poll waits for their events. The exit handler
// calls stop_all_for_exit on the main thread; the others run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::runtime_agents::runner {

// Stops every running phone-run turn process and waits for their threads;
// safe when none runs.
void stop_all_for_exit(dispatcher::AppHandle& app);

// Asks each running turn process among `turn_ids` of the account to stop;
// returns at once.
void stop_turns(std::string_view owner_account_ref, const std::vector<std::string>& turn_ids);

// Raises the event generation and wakes every waiting event long-poll.
void notify_events();

}  // namespace talix::runtime_agents::runner
