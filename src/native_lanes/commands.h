// The six lane commands of the settings panel and their table. The snapshot
// read and the save answer on the window's thread inside the account frame
// (no provider is asked there); the model listing and the observation run,
// which may wait on a provider, go to the native lanes' own dispatcher lane;
// the connection test runs on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "native_lanes/settings.h"

namespace talix::native_lanes {

// The lane of the lane commands that wait on a provider, one after another.
inline constexpr std::string_view NATIVE_LANES_LANE = "native-lanes";

inline constexpr std::string_view TEST_COULD_NOT_FINISH = "Connection test could not finish. Try again.";

[[nodiscard]] Result<json::Ordered> read_native_lanes_snapshot();
[[nodiscard]] Result<json::Ordered> update_native_lane_settings(NativeLaneSettingsUpdate input);
[[nodiscard]] Result<json::Ordered> read_native_lane_provider_models(std::string provider_id,
                                                                     std::optional<std::string> route_kind,
                                                                     std::optional<bool> refresh);
[[nodiscard]] Result<json::Ordered> test_native_lane_execution(NativeLane lane);
[[nodiscard]] Result<json::Ordered> read_zurirorer_observation_prompt_command(std::string work_id);
[[nodiscard]] Result<json::Ordered> run_zurirorer_observation_command(std::string work_id);

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::native_lanes
