#include "zurirorer/schema.h"

namespace talix::zurirorer {

// No tables of this module exist yet; nothing to create or migrate.
Result<void> initialize_schema(::talix::storage::Connection&) { return {}; }

}  // namespace talix::zurirorer
