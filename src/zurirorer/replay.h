// Replay of one unit of work: its events read in ledger order and folded into
// its work snapshot. Nothing about a unit of work is stored besides its
// events, so every snapshot is computed here from the first event on. Pure
// apart from the one query; on the caller's connection and thread, inside the
// caller's transaction when there is one.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "zurirorer/values.h"

namespace talix::storage {
class Connection;
}

namespace talix::zurirorer {

inline constexpr std::string_view REPLAY_CROSSED_BOUNDARY = "zurirorer replay crossed an account or work boundary";
inline constexpr std::string_view SEQUENCE_NOT_INCREASING = "zurirorer local sequence is not strictly increasing";

// The snapshot of the account's unit of work `work_id`; a work without events
// gives the initial snapshot. A stored row that does not read fails the replay.
[[nodiscard]] Result<WorkSnapshot> replay_work_events(storage::Connection& db, std::string_view owner_account_ref,
                                                      std::string_view work_id);

// Folds `events` (sorted stably by local sequence, then event id) into the
// snapshot of (owner_account_ref, work_id). Fails on an event of another
// account or work, and on a local sequence that does not rise.
[[nodiscard]] Result<WorkSnapshot> reduce_work_events(std::string_view owner_account_ref, std::string_view work_id,
                                                      std::span<const WorkEvent> events);

}  // namespace talix::zurirorer
