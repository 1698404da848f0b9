// Start-up reconciliation of prepared cleanups: a 'prepared' row that
// survived a restart belongs to an account change that stopped half-way; it
// is completed (armed, the local session removed) or rolled back (the old
// session restored, the cleanup cancelled) from the account state and the
// sessions in the keyring, and every case that cannot be decided safely is
// reported and left. Runs once on the start-up thread, before the account
// commands and the retry worker exist; takes no lock and never contacts the
// account service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "session_cleanup/prepared_cleanup.h"

namespace talix::storage {
class Connection;
}

namespace talix::session_cleanup {

// 'prepared' rows after `cursor`, by cleanup_ref, at most `limit`.
[[nodiscard]] Result<std::vector<PreparedAccountSessionCleanup>> load_prepared_account_session_cleanup_page(
    storage::Connection& db, std::int64_t limit, const std::optional<std::string>& cursor);

// One problem code per row left unresolved (and per failure of its own).
std::vector<std::string> reconcile_prepared_account_session_cleanups(const std::filesystem::path& root);

}  // namespace talix::session_cleanup
