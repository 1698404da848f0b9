#include "lib/account_session_cleanup.h"

namespace talix {

std::vector<std::string> reconcile_prepared_account_session_cleanups(const std::filesystem::path&) { return {}; }

Result<void> schedule_account_session_cleanup_retry(const std::filesystem::path&) { return {}; }

}  // namespace talix
