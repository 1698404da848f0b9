// What the Teams commands ask of the attempt evidence store: the recovery of
// attempts interrupted by an earlier run of the program, and the task keys of
// the attempts whose worker runs in this process. Until the evidence store
// and its live-attempt registry exist there is no attempt to recover and no
// live worker: recovery finishes nothing and the live keys are empty, which
// is exactly what a workspace without recorded attempts answers. Any thread,
// on the caller's connection.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::teams::performance {

// (team id, agent id, task id) of an attempt whose worker runs here.
using LiveTaskKey = std::tuple<std::string, std::string, std::string>;
using LiveTaskKeys = std::set<LiveTaskKey>;

inline constexpr std::string_view ATTEMPT_OWNERSHIP_UNAVAILABLE = "Teams attempt ownership is unavailable.";

// Finishes, as interrupted, the owner's unfinished attempts that no live
// worker owns.
[[nodiscard]] Result<void> recover_interrupted(storage::Connection& db, std::string_view owner_account_ref);

// The task keys of the owner's attempts whose worker runs in this process.
[[nodiscard]] Result<LiveTaskKeys> live_task_keys(storage::Connection& db, std::string_view owner_account_ref);

}  // namespace talix::teams::performance
