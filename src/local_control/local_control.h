// The local control socket for the command-line client. Not built yet: no
// socket is bound. Start-up calls it on the main thread.
#pragma once

#include "base/result.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::local_control {

// Binds the owner-only control socket and starts its listener thread.
[[nodiscard]] Result<void> start(dispatcher::AppHandle& app);

}  // namespace talix::local_control
