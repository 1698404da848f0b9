#include "second_brain/store.h"

namespace talix::second_brain::store {

// No tables of this module exist yet; nothing to create or migrate.
Result<void> initialize_schema(::talix::storage::Connection&) { return {}; }

}  // namespace talix::second_brain::store
