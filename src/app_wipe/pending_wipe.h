// Carrying out a "Wipe everything" that was requested before the restart.
// Wiping is not built yet, so nothing can have been requested. Start-up calls
// this on the main thread.
#pragma once

#include <optional>
#include <string>

namespace talix::app_wipe {

// The wipe's outcome message when a wipe was pending and was carried out (or
// failed), none when there was nothing to do. Never fails as a whole.
std::optional<std::string> apply_pending_wipe_if_requested();

}  // namespace talix::app_wipe
