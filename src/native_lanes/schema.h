// The workspace-initialisation step of the native lanes: creates both lane
// tables in the shared workspace database and gives a settings table made
// before routes existed its route column. Idempotent, on the caller's
// connection and thread, no transaction of its own.
#pragma once

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::native_lanes {

[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);

}  // namespace talix::native_lanes
