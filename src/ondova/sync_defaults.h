// The phone link's synchronisation defaults, seeded by the workspace
// initialisation. The phone-link sync state is not built yet, so there is
// nothing to seed and the step succeeds without touching the database.
// Called on the initialisation's thread, over its connection.
#pragma once

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger {

[[nodiscard]] Result<void> ensure_default_ondova_sync(storage::Connection& db);

}  // namespace talix::ondova::ledger
