// Carrying out one parsed control request: each action calls one operation
// of its subsystem, with the actor "local-cli" wherever an operation records
// who acted. Unsealing a record and unmarking a skill only queue a request
// for the owner. Runs on the connection's thread and returns when the action
// has finished; keeps nothing between requests.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "local_control/request/request.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::local_control {

inline constexpr std::string_view COULD_NOT_MONITOR_CLIENT = "Could not monitor local control client";
inline constexpr std::string_view PEL_KEY_FIRST = "Add a Pel API key first.";
inline constexpr std::string_view MEMORY_RECORD_NOT_FOUND = "memory_record_not_found";
inline constexpr std::string_view SKILL_NOT_FOUND = "skill_not_found";
inline constexpr std::string_view SELECTION_CHANGED_EVENT = "provider://selection-changed";

// The action's JSON value or its error sentence. `connection` is the
// client's socket, watched by "core.use" while the choice is made.
[[nodiscard]] Result<json::Value> dispatch(Action action, dispatcher::AppHandle& app, int connection);

}  // namespace talix::local_control
