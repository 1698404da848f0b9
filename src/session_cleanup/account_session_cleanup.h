// Crash-safe cleanup of replaced or abandoned account sessions. Not built
// yet: there are no prepared cleanups to settle and no retry thread. Start-up
// calls these on the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace talix::session_cleanup {

// Settles every prepared session cleanup of the workspace at `root`; one
// reason code per cleanup left unsettled. Never fails as a whole.
std::vector<std::string> reconcile_prepared_account_session_cleanups(const std::filesystem::path& root);

// Requests a retry pass and starts the "talix-account-session-cleanup" thread
// unless one runs; fails when the thread cannot be started.
[[nodiscard]] Result<void> schedule_account_session_cleanup_retry(const std::filesystem::path& root);

}  // namespace talix::session_cleanup
