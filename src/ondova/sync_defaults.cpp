#include "ondova/sync_defaults.h"

namespace talix::ondova::ledger {

Result<void> ensure_default_ondova_sync(storage::Connection&) { return {}; }

}  // namespace talix::ondova::ledger
