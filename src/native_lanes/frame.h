// The account frame every lane command and lane operation starts with: the
// workspace initialised, the account transition lock and a connection of
// its own, the signed-in authority read, the lane tables ensured, and the
// authority re-checked before an answer leaves the frame. Any thread but
// the window's; the lock is taken here and must not be held by the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "workspace/database.h"

namespace talix::storage {
class Connection;
}

namespace talix::native_lanes {

// workspace_root, initialize_workspace_at (its state dropped), workspace_root;
// for a command that only reads, the initialisation writes nothing.
[[nodiscard]] Result<std::filesystem::path> initialized_workspace_root(
    workspace::WorkspaceUse use = workspace::WorkspaceUse::writing);

// The authority of the signed-in account (the denied sentence when nobody
// is), then the lane tables.
[[nodiscard]] Result<accounts::authority::ActiveAccountAuthority> signed_in_authority(storage::Connection& db);

using FramedWork = std::function<Result<json::Ordered>(storage::Connection& db, std::string_view owner_account_ref)>;

// Runs `work` inside the frame; a failed re-check of the authority wins over
// what the work produced.
[[nodiscard]] Result<json::Ordered> run_in_account_frame(
    const FramedWork& work, workspace::WorkspaceUse use = workspace::WorkspaceUse::writing);

}  // namespace talix::native_lanes
