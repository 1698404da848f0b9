// The scheduler's worker and managed state. Not built yet: nothing is
// registered and no worker starts. Start-up calls it on the main thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::dispatcher {
class AppHandle;
class StateRegistry;
}  // namespace talix::dispatcher

namespace talix::scheduler::worker {

// Registers the scheduler state (unless registered), creates the scheduler
// schema and starts the 5-second worker.
[[nodiscard]] Result<void> initialize(dispatcher::AppHandle& app, dispatcher::StateRegistry& states,
                                      const std::filesystem::path& root, std::string_view device_id);

}  // namespace talix::scheduler::worker
