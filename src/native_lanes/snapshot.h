// The settings panel's record of a lane: what is stored, what it resolves
// to, whether it may run and why not, the routes and models it could switch
// to, TALIX Core's own route, and the last live verdict while it still
// applies; and the readiness judgement every lane operation shares.
// Read-only (only the schema steps may create tables); on the caller's
// connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "native_lanes/execution.h"
#include "native_lanes/provider_state.h"
#include "native_lanes/settings.h"

namespace talix::native_lanes {

struct LaneReadiness {
    std::string readiness;  // "not_connected", "not_authorized", "ready", "model_missing"
    bool ready = false;
    std::string message;
};

struct NativeLaneSnapshot {
    NativeLane lane = NativeLane::node;
    NativeLaneSettings settings;
    RuvekProviderState provider;
    std::vector<ProviderModel> models;
    bool grok_connected = false;
    LaneReadiness readiness;
    bool inherit_ruvek = false;
    std::vector<LaneRouteOption> routes;
    CoreRouteSummary core_route;
    std::vector<ProviderModel> core_models;
    std::string model_override;
    std::string resolved_route;
    std::optional<NativeLaneExecutionCheck> execution_check;
};

// The seventeen keys in their order.
void to_json(json::Ordered& out, const NativeLaneSnapshot& snapshot);

struct NativeLanesSnapshot {
    NativeLaneSnapshot node;
    NativeLaneSnapshot zurirorer;
};

void to_json(json::Ordered& out, const NativeLanesSnapshot& snapshot);

[[nodiscard]] LaneReadiness lane_readiness(NativeLane lane, const NativeLaneSettings& settings,
                                           const RuvekProviderState& state, std::string_view model);

[[nodiscard]] Result<NativeLaneSnapshot> lane_snapshot(storage::Connection& db, std::string_view owner_account_ref,
                                                       NativeLane lane);

[[nodiscard]] Result<NativeLanesSnapshot> lanes_snapshot(storage::Connection& db, std::string_view owner_account_ref);

}  // namespace talix::native_lanes
