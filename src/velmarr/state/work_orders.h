// The one status change of a session's work orders, shared by the queue
// commands and the runtime's turn lifecycle, and the count the session keeps
// of its open orders. Pure functions over one record; the caller holds the
// state lock (frame.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmarr/state/store.h"

namespace talix::velmarr {

// Gives every work order of `record` whose id is in `ids` the status and the
// summary (absent when none), stamps `updatedAt`, sets `completedAt` for a
// finished status ("completed", "failed", "interrupted") and clears it
// otherwise, then recounts `workOrderCount`. An empty `ids` changes nothing,
// not even the count.
void update_work_orders(SessionRecord& record, const std::vector<std::string>& ids, std::string_view status,
                        const std::optional<std::string>& summary);

// Stores the number of work orders "queued" or "running" in `workOrderCount`.
void refresh_work_order_count(SessionRecord& record);

}  // namespace talix::velmarr
