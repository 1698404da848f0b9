// The interface's read-only views of the owner's sessions: one session, and
// all of them newest first with their running-job counts refreshed. Each is
// one read under the state lock alone; the caller supplies the owner from
// the memory account lease. Any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmarr/runtime.h"
#include "velmarr/state/records.h"

namespace talix::velmarr {

[[nodiscard]] Result<CodingSession> session_view(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                 std::string_view session_id);
[[nodiscard]] Result<std::vector<CodingSession>> list_sessions(VelmarrRuntime& runtime,
                                                               std::string_view owner_account_ref);

}  // namespace talix::velmarr
