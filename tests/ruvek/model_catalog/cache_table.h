// The discovered-model cache table as the assistant store's schema leaves it
// (its first form plus the origin and rank columns added later), for tests
// that work on the cache before that store creates it.
#pragma once

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::model_catalog::testing {

[[nodiscard]] Result<void> create_provider_models_table(storage::Connection& db);

}  // namespace talix::ruvek::model_catalog::testing
