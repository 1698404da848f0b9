// The run engine's tool layer as the store sees it: the executed effect of
// one tool call and the hash that binds an approval preview to the exact
// arguments it showed. Pure; any thread.
#pragma once

#include <string>

#include "base/json.h"

namespace talix::ruvek::tool_runtime {

struct RuvekToolExecution {
    std::string summary;
    // Stored as the tool call's output.
    json::Value output;
    // Sent back to the provider as the call's result.
    json::Value provider_result;
    json::Value proof;
};

// Lower-case hex SHA-256 of the arguments' compact JSON with object keys in
// sorted order; a value with no JSON text hashes as empty input.
std::string argument_hash(const json::Value& arguments);

}  // namespace talix::ruvek::tool_runtime
