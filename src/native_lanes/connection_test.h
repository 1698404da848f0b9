// "Test connection" of a lane: the lane's resolution and binding captured
// under the account transition lock, one live request with no lock held,
// and the verdict (and for a runtime the model proof) committed under the
// lock only while the binding is still the captured one. A successful node
// lane test starts a tier-2 drain pass. Blocks its thread for the request:
// a blocking worker only.
#pragma once

#include "base/result.h"
#include "native_lanes/settings.h"
#include "native_lanes/snapshot.h"

namespace talix::native_lanes {

[[nodiscard]] Result<NativeLaneSnapshot> test_lane_execution(NativeLane lane);

}  // namespace talix::native_lanes
