// The interface event that says a Velmarr session has new events, so a page
// showing the session reads them at once (with `velmarr_events` after the
// newest it holds) instead of polling. Installed once the runtime exists;
// sent from whichever thread changed the state document.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/json.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::velmarr {
class StateStore;
}

namespace talix::velmarr::commands {

inline constexpr std::string_view SESSION_EVENTS_EVENT = "velmarr://session-events";

// {"sessionId", "seq"}: the session and its newest event's seq.
[[nodiscard]] json::Ordered session_events_notice(std::string_view session_id, std::uint64_t seq);

// From now on every new session event of `state` is announced to the windows
// of `app` (held weakly: an application that is gone hears nothing).
void announce_session_events(StateStore& state, const std::shared_ptr<dispatcher::AppHandle>& app);

}  // namespace talix::velmarr::commands
