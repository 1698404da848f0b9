// The staging replay: at the start of every retry pass, finishes whatever
// the staging slots still hold (writes the durable cleanup again, then
// empties the slot) and settles the sign-in candidates that were abandoned.
// Runs on the cleanup retry thread; takes the account authority transition
// lock, then the staging lock, then briefly the candidate set lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "session_cleanup/staging_record.h"

namespace talix::storage {
class Connection;
}

namespace talix::session_cleanup {

// The text a sign-in candidate records to name its workspace: the
// workspace root made absolute and normal.
std::string workspace_identity(const std::filesystem::path& root);

// Replays every slot for the workspace at `root` (whose database `db` is);
// one warning per problem, never a failure. Sign-in candidates staged by
// another workspace are left to that workspace.
std::vector<std::string> replay_account_session_cleanup_staging(storage::Connection& db,
                                                                 const std::filesystem::path& root);

// Whether the predecessor's cleanup row is still 'prepared'; false without
// a predecessor or a row.
[[nodiscard]] Result<bool> account_sign_in_candidate_predecessor_is_prepared(
    storage::Connection& db, const std::optional<AccountSessionCleanupPredecessor>& predecessor);

}  // namespace talix::session_cleanup
