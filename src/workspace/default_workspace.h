// The agents' workspace folder in the user's home folder. Not built yet: it
// prepares nothing and reports nothing. Start-up calls it on the main thread.
#pragma once

#include <string_view>

namespace talix::workspace {

// Creates or refreshes the agents' workspace folder; `reason` names the caller
// ("startup") in its report. Never fails.
void ensure_default_workspace(std::string_view reason);

}  // namespace talix::workspace
