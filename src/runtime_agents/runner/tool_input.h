// The small redacted object every reported tool call carries: the input as
// bounded JSON text ("detail") and a one-line "summary" chosen by the tool's
// name. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace talix::runtime_agents::runner {

// Longest "detail", in characters.
inline constexpr std::size_t TOOL_DETAIL_LIMIT = 2000;

// {"detail", "summary" when not empty}, or none for a null input.
[[nodiscard]] std::optional<json::Value> tool_input(std::string_view tool_name, const json::Value& input);

// Compact JSON text, members in key order; invalid UTF-8 is written as U+FFFD.
[[nodiscard]] std::string compact_json(const json::Value& value);

}  // namespace talix::runtime_agents::runner
