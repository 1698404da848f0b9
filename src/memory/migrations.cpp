#include "memory/migrations.h"

namespace talix::memory::migrations {

// No tables of this module exist yet; nothing to create or migrate.
Result<void> apply(::talix::storage::Connection&) { return {}; }

}  // namespace talix::memory::migrations
