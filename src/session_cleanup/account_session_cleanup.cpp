#include "session_cleanup/account_session_cleanup.h"

namespace talix::session_cleanup {

std::vector<std::string> reconcile_prepared_account_session_cleanups(const std::filesystem::path&) { return {}; }

Result<void> schedule_account_session_cleanup_retry(const std::filesystem::path&) { return {}; }

}  // namespace talix::session_cleanup
