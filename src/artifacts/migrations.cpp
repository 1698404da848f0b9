#include "artifacts/migrations.h"

namespace talix::artifacts::migrations {

// No tables of this module exist yet; nothing to create or migrate.
Result<void> apply(::talix::storage::Connection&) { return {}; }

}  // namespace talix::artifacts::migrations
