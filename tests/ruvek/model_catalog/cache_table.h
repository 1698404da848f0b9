// The discovered-model cache table made by the assistant store's own
// migration run, for tests that work on the cache before any store opening.
#pragma once

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::model_catalog::testing {

// Brings the database to the store's latest schema. A fresh database holds
// no sealed value, so no data key is needed: the key store refuses every
// read, and a migration that asked for one would fail the set-up.
[[nodiscard]] Result<void> create_provider_models_table(storage::Connection& db);

}  // namespace talix::ruvek::model_catalog::testing
