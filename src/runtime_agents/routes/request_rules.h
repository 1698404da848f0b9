// The request rules the runtime-agent route chain and its operations share:
// identifier members, required strings, agent ids and the one answer for a
// storage failure (its own text never reaches the phone). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "runtime_agents/api_error.h"

namespace talix::runtime_agents::routes {

inline constexpr std::size_t WIRE_ID_LIMIT = 160;
inline constexpr std::string_view STORAGE_MESSAGE = "TALIX OS could not read its agent state. Try again.";
inline constexpr std::string_view NO_SUCH_AGENT = "TALIX OS has no agent with that id.";

// 503 "desktop_busy" with STORAGE_MESSAGE; the storage text is dropped.
[[nodiscard]] ApiError storage(std::string_view storage_error);
// A string member of 1 to 160 bytes of ASCII letters, digits, "-", ".", ":"
// and "_".
[[nodiscard]] ApiResult<std::string> wire_id(const json::Value& body, std::string_view name);
// A required string member of any content.
[[nodiscard]] ApiResult<std::string> body_str(const json::Value& body, std::string_view name);
// "agentId": a required string that is a valid agent id (else 404).
[[nodiscard]] ApiResult<std::string> agent_id(const json::Value& body);

}  // namespace talix::runtime_agents::routes
