// Desktop notifications through org.freedesktop.Notifications.Notify on the
// session bus, so that a server that refuses or is missing is seen (the
// activity row records it). Title and body are escaped for the servers'
// markup. Blocks the calling thread for at most NOTIFY_TIMEOUT; any thread
// but the GTK main thread.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace talix::background {

inline constexpr std::chrono::milliseconds NOTIFY_TIMEOUT{5000};

[[nodiscard]] Result<void> show_desktop_notification(std::string_view title, std::string_view body);

}  // namespace talix::background
