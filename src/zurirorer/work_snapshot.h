// The snapshot read of one unit of recorded work, as the native lanes and the
// snapshot command call it: the account reference and the work id checked,
// then the work's events replayed. No transaction of its own; on the
// caller's connection and thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "zurirorer/values.h"

namespace talix::storage {
class Connection;
}

namespace talix::zurirorer {

// The account reference's own error, "workId must contain 1 to 200
// characters" or "workId cannot contain control characters", else the
// replayed snapshot (the initial one for a work without events).
[[nodiscard]] Result<WorkSnapshot> read_work_snapshot(storage::Connection& db, std::string_view owner_account_ref,
                                                      std::string_view work_id);

}  // namespace talix::zurirorer
