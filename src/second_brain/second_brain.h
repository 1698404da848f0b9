// The second brain at process start. Not built yet: no schema, automation or
// worker. Start-up calls it on the main thread.
#pragma once

#include "base/result.h"

namespace talix::dispatcher {
class AppHandle;
class StateRegistry;
}  // namespace talix::dispatcher

namespace talix::second_brain {

// Creates the second-brain schema, ensures the default audit automation and
// starts its 60-second worker once.
[[nodiscard]] Result<void> initialize(dispatcher::AppHandle& app, dispatcher::StateRegistry& states);

}  // namespace talix::second_brain
