#include "voice/storage.h"

namespace talix::voice::storage {

// No tables of this module exist yet; nothing to create or migrate.
Result<void> initialize_schema(::talix::storage::Connection&) { return {}; }

}  // namespace talix::voice::storage
