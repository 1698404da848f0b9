// The window of one Velmarr session ("velmarr-session-" + a digest of its
// id): opened beside the main window on the session's coding view, or
// brought forward when it is already open, so a session has at most one.
// Call off the main thread: the session read takes the account lease and the
// state lock, and the window requests wait for the main thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::velmarr::commands {

class VelmarrStateAccess;

inline constexpr int SESSION_WINDOW_WIDTH = 1280;
inline constexpr int SESSION_WINDOW_HEIGHT = 850;
inline constexpr int SESSION_WINDOW_MIN_WIDTH = 760;
inline constexpr int SESSION_WINDOW_MIN_HEIGHT = 620;

// The interface page of a session's window: "index.html?talix-window=coding
// &session=" and the id in the form-urlencoded byte serialisation.
[[nodiscard]] std::string session_window_page(std::string_view session_id);

// Sets the window title of `title` on the session's window when it is open;
// a window that refuses the title keeps its old one.
void retitle_session_window(dispatcher::AppHandle& app, std::string_view session_id, std::string_view title);

// {"action": "opened" or "focused", "label", "ok": true, "sessionId"}.
[[nodiscard]] Result<json::Ordered> open_session_window(dispatcher::AppHandle& app, VelmarrStateAccess& access,
                                                        std::string_view session_id);

}  // namespace talix::velmarr::commands
