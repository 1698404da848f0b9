// The shallow argument check run before a tool call is considered further:
// the top level of the call's arguments against the registry entry's schema,
// reading only `properties`, `additionalProperties`, `required` and each
// property's `type` and `enum`. Pure; any thread.
#pragma once

#include "base/json.h"
#include "base/result.h"

namespace talix::ruvek::tools {

// Nothing on success, else the first failing sentence (which names the
// offending property). Neither value is changed.
[[nodiscard]] Result<void> validate_tool_arguments_schema(const json::Value& schema, const json::Value& arguments);

}  // namespace talix::ruvek::tools
