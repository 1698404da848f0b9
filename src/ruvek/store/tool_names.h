// The names the store derives for skill and MCP tools and MCP servers: two
// character maps (one "_" per refused character, a multi-byte character
// included) and the slugs built on them. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::ruvek::store {

// Each ASCII letter, digit and "-" kept, every other character "_".
std::string mcp_registry_tool_id(std::string_view text);
// Of a lower-cased, trimmed server name: each ASCII letter and digit kept,
// every other character "_".
std::string mcp_server_slug(std::string_view text);

// "skill." and the name trimmed, lower-cased (ASCII), mapped, "__"
// collapsed, "_" trimmed and cut to 160 characters; "skill.untitled" when
// nothing is left.
std::string skill_tool_id(std::string_view name);
// The server id generated from a name: the same steps with the server map,
// cut to 60 characters; "server" when nothing is left.
std::string mcp_server_id_from_name(std::string_view name);

}  // namespace talix::ruvek::store
