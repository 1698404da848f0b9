// The remote-turn coordinator's seams: the pass its worker runs and the
// retry timer's sleep, both replaceable so a test can drive the coordinator
// without a workspace or a real clock. Production uses
// run_one_velmarr_remote_turn and std::this_thread::sleep_for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace talix::velmarr {
class VelmarrRuntime;
}

namespace talix::ondova::velmarr_bridge {

inline constexpr std::string_view COORDINATOR_ALREADY_INSTALLED = "Velmarr remote turn coordinator is already installed";

using VelmarrRemotePass = std::function<Result<bool>(const std::shared_ptr<velmarr::VelmarrRuntime>&)>;
using VelmarrRetrySleep = std::function<void(std::chrono::milliseconds)>;

// The retry delay after `failures` consecutive failed passes before this
// one: 250 ms shifted left by min(failures, 7).
[[nodiscard]] std::chrono::milliseconds velmarr_remote_retry_delay(std::uint64_t failures);

// Whether a worker thread exists now.
[[nodiscard]] bool velmarr_remote_turn_worker_active();

// Replaces the pass and the sleep (an empty function restores the default).
void set_velmarr_remote_turn_coordinator_seams(VelmarrRemotePass pass, VelmarrRetrySleep sleep);

}  // namespace talix::ondova::velmarr_bridge
