// The project rows of the workspace: the account-guarded row writer shared by
// the project save and the agents' workspace folder, and the status rule
// shared with the phone link. Stateless; any thread, on a connection that
// thread alone uses at the time.
#pragma once

#include <string_view>

#include "base/result.h"
#include "workspace/app_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::workspace {

inline constexpr std::string_view PROJECT_OWNED_ELSEWHERE =
    "project_account_authority_denied: project id belongs to another account";

// Inserts the project (tombstone cleared), or updates the row with its id when
// that row belongs to the same account or to none. Any other outcome than one
// changed row gives PROJECT_OWNED_ELSEWHERE; database errors are SQLite's text.
[[nodiscard]] Result<void> upsert_project(storage::Connection& db, const ProjectProfile& project);

// 2 to 41 characters: a lower-case ASCII letter, then lower-case ASCII
// letters, digits, ".", "_" or "-". Not lower-cased first.
[[nodiscard]] Result<void> validate_project_status(std::string_view status);

}  // namespace talix::workspace
