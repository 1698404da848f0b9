// The workspace-initialisation step of the memory ledger: brings the memory
// schema of the shared workspace database to its latest version and runs the
// repair passes, which there also stage the one-time claim of the legacy
// ledger. Called by the workspace initialisation on its thread, over its
// connection, with no transaction open.
#pragma once

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::memory::migrations {

[[nodiscard]] Result<void> apply(::talix::storage::Connection& db);

}  // namespace talix::memory::migrations
