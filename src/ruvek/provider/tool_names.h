// Registry tool ids ("fs.read", "mcp.<server>.<tool>") as names every
// provider API accepts (letters, digits, "_" and "-", at most 64, starting
// with a letter or "_"), and back. One map per request; plain value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::provider {

// The API name of one tool id: "." becomes "__", any other byte outside
// [A-Za-z0-9_-] becomes "_", a leading digit or "-" gets "_" in front, and a
// name over 64 bytes keeps its first 55 and ends in "_" and 8 hex digits of
// a hash of the whole id.
std::string api_tool_name(std::string_view tool_id);

class ToolNameMap {
public:
    // The names of every tool offered and every tool named in the history.
    // Two ids with one name fail with "Tool ids '<a>' and '<b>' both map to
    // the provider tool name '<name>'."
    [[nodiscard]] static Result<ToolNameMap> for_request(const types::ProviderChatRequest& request);

    // The API name of an id of the request.
    std::string to_api(std::string_view tool_id) const;
    // The id behind a name the provider answered with; a name that is none
    // of ours comes back unchanged (the run engine refuses unknown tools).
    std::string to_id(std::string_view api_name) const;

private:
    [[nodiscard]] Result<void> add(const std::string& tool_id);
    std::map<std::string, std::string, std::less<>> m_to_api;
    std::map<std::string, std::string, std::less<>> m_to_id;
};

}  // namespace talix::ruvek::provider
