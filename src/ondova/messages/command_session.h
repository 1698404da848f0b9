// The start every messages command shares: the workspace prologue (resolve
// the root, initialise the workspace there, resolve it again, open the
// database) and the signed-in account. Any thread; each call opens its own
// connection.
#pragma once

#include "accounts/account_authority.h"
#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::ondova::messages {

[[nodiscard]] Result<storage::Connection> open_messages_workspace();
// The current authority, or "account_authority_denied: sign in ..." when
// nobody is signed in. The caller holds the transition lock.
[[nodiscard]] Result<accounts::authority::ActiveAccountAuthority> signed_in_authority(storage::Connection& db);

}  // namespace talix::ondova::messages
