// Carrying out a "Wipe everything" that was requested before the restart:
// the marker beside the workspace names the workspace it was written for,
// and only that workspace is removed. Start-up calls this on the main
// thread, before the workspace is resolved and initialised.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_wipe/marker/marker.h"
#include "base/result.h"

namespace talix::app_wipe {

inline constexpr std::string_view WIPE_COMPLETED =
    "Wipe everything completed: the previous workspace was removed and TALIX OS restarted clean.";
// How many times the start-up tries to remove the workspace, pausing
// 250 ms times the attempt number after each failure.
inline constexpr int REMOVAL_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds REMOVAL_PAUSE_STEP{250};
// The start-up step at `root`: none when no marker is there; otherwise the
// line for the start-up notes. `pause` waits between failed attempts.
std::optional<std::string> apply_pending_wipe_at(const std::filesystem::path& root,
                                                 const std::function<void(std::chrono::milliseconds)>& pause);

// The same at the resolved workspace root, pausing for real. Never fails as
// a whole.
std::optional<std::string> apply_pending_wipe_if_requested();

}  // namespace talix::app_wipe
