// The desktop companion: tray, close-to-tray, the continuity listener's start
// and the provider sign-in window. Not built yet: nothing is set up and there
// is no sign-in window to close. Called on the main thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::dispatcher {
class AppHandle;
class StateRegistry;
}  // namespace talix::dispatcher

namespace talix::background {

// Sets up the companion: its schema and start record, tray, continuity
// listener and start-up phone sync.
[[nodiscard]] Result<void> initialize(dispatcher::AppHandle& app, dispatcher::StateRegistry& states,
                                      const std::filesystem::path& root, std::string_view device_id);

// Asks the window labelled "provider-oauth" to close when it exists; errors
// are ignored.
void close_provider_oauth_window(dispatcher::AppHandle& app);

}  // namespace talix::background
