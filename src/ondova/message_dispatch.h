// The desktop's message dispatch to the phone. Only the drain request exists
// yet, and with no dispatch worker built there is nothing to drain. Any
// thread.
#pragma once

#include "base/result.h"

namespace talix::ondova::message_dispatch {

// Asks the dispatch worker to drain the desktop's queued messages (starting
// it unless one is already scheduled) and returns at once.
[[nodiscard]] Result<void> process_desktop_message_dispatch();

}  // namespace talix::ondova::message_dispatch
