#include "teams/performance.h"

namespace talix::teams::performance {

Result<void> recover_interrupted(storage::Connection&, std::string_view) { return {}; }

Result<LiveTaskKeys> live_task_keys(storage::Connection&, std::string_view) { return LiveTaskKeys{}; }

}  // namespace talix::teams::performance
