// The start every messages command shares: the workspace prologue (resolve
// the root, initialise the workspace there, resolve it again, open the
// database) and the signed-in account. Any thread; each call opens its own
// connection.
#pragma once

#include "accounts/account_authority.h"
#include "base/result.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::ondova::messages {

// A command that only reads brings the workspace up without writing.
[[nodiscard]] Result<storage::Connection> open_messages_workspace(
    workspace::WorkspaceUse use = workspace::WorkspaceUse::writing);
// The current authority, or "account_authority_denied: sign in ..." when
// nobody is signed in. The caller holds the transition lock.
[[nodiscard]] Result<accounts::authority::ActiveAccountAuthority> signed_in_authority(storage::Connection& db);

}  // namespace talix::ondova::messages
