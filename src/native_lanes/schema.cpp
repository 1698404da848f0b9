#include "native_lanes/schema.h"

namespace talix::native_lanes {

// No tables of this module exist yet; nothing to create or migrate.
Result<void> initialize_schema(::talix::storage::Connection&) { return {}; }

}  // namespace talix::native_lanes
