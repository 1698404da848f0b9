#include "ruvek/provider/tool_names.h"

#include <cstdint>

#include <fmt/format.h>

namespace talix::ruvek::provider {

namespace {

constexpr std::size_t MAX_NAME = 64;

bool legal(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

std::string api_tool_name(std::string_view tool_id) {
    std::string name;
    name.reserve(tool_id.size() + 4);
    for (char c : tool_id) {
        if (c == '.') name += "__";
        else name.push_back(legal(c) ? c : '_');
    }
    if (name.empty() || (name.front() >= '0' && name.front() <= '9') || name.front() == '-') name = "_" + name;
    if (name.size() > MAX_NAME) name = fmt::format("{}_{:08x}", name.substr(0, 55), fnv1a(tool_id));
    return name;
}

Result<void> ToolNameMap::add(const std::string& tool_id) {
    if (m_to_api.contains(tool_id)) return {};
    std::string name = api_tool_name(tool_id);
    if (auto taken = m_to_id.find(name); taken != m_to_id.end())
        return fail(fmt::format("Tool ids '{}' and '{}' both map to the provider tool name '{}'.", taken->second,
                                tool_id, name));
    m_to_id.emplace(name, tool_id);
    m_to_api.emplace(tool_id, std::move(name));
    return {};
}

Result<ToolNameMap> ToolNameMap::for_request(const types::ProviderChatRequest& request) {
    ToolNameMap map;
    for (const auto& tool : request.tools) TRY(map.add(tool.name));
    for (const auto& message : request.messages)
        for (const auto& call : message.tool_calls) TRY(map.add(call.name));
    return map;
}

std::string ToolNameMap::to_api(std::string_view tool_id) const {
    if (auto it = m_to_api.find(tool_id); it != m_to_api.end()) return it->second;
    return api_tool_name(tool_id);
}

std::string ToolNameMap::to_id(std::string_view api_name) const {
    if (auto it = m_to_id.find(api_name); it != m_to_id.end()) return it->second;
    return std::string(api_name);
}

}  // namespace talix::ruvek::provider
