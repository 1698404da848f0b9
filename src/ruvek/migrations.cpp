#include "ruvek/migrations.h"

namespace talix::ruvek::migrations {

// No tables of this module exist yet; nothing to create or migrate.
Result<void> apply(::talix::storage::Connection&) { return {}; }

}  // namespace talix::ruvek::migrations
