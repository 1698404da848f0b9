// The workspace-initialisation step of the API-key vault: creates or migrates
// this module's own tables in the shared workspace database. The tables are
// not built yet, so the step has nothing to create and succeeds without
// touching the database. Called by the workspace initialisation on its
// thread, over its connection.
#pragma once

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::vault {

[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);

}  // namespace talix::vault
