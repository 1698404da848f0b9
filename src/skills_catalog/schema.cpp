#include "skills_catalog/schema.h"

namespace talix::skills_catalog {

// No tables of this module exist yet; nothing to create or migrate.
Result<void> initialize_schema(::talix::storage::Connection&) { return {}; }

}  // namespace talix::skills_catalog
