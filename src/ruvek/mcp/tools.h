// The two MCP operations the rest of the assistant uses: discovering the
// tools a configured server offers (checked and cut to size) and calling one
// of them. Each takes a process-wide permit, opens and closes its own
// session, and redacts everything it returns against the values of the
// server's environment. Blocks the calling thread; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/mcp/stdio_session.h"
#include "ruvek/types/records.h"
#include "ruvek/types/tool_records.h"

namespace talix::ruvek::mcp {

using McpDiscoveredTool = types::RuvekDiscoveredMcpTool;

inline constexpr std::size_t MCP_MAX_TOOLS = 500;
inline constexpr std::size_t MCP_TOOL_NAME_MAX = 180;
inline constexpr std::size_t MCP_TOOL_DESCRIPTION_MAX = 1200;
inline constexpr std::size_t MCP_TOOL_SCHEMA_MAX = 65536;

struct McpCallOutcome {
    // The result's `content`, redacted; null when absent.
    json::Value content;
    // The server's own verdict on the tool run.
    bool is_error = false;
};

// The server's tools in its order; all or nothing.
[[nodiscard]] Result<std::vector<McpDiscoveredTool>> discover_mcp_tools(const types::RuvekMcpServer& server,
                                                                        McpEnvironment env);
// Calls `remote_tool_name` with `arguments` (both passed unchanged). An
// error sentence means the call itself did not complete.
[[nodiscard]] Result<McpCallOutcome> call_mcp_tool(const types::RuvekMcpServer& server, McpEnvironment env,
                                                   std::string_view remote_tool_name, json::Value arguments);

// The tool entries of a "tools/list" result's `tools`; the first bad entry
// fails the whole list. Nothing is redacted here.
[[nodiscard]] Result<std::vector<McpDiscoveredTool>> parse_tool_list(const json::Value& tools);

// The environment's values that are not empty.
[[nodiscard]] std::vector<std::string> mcp_secret_values(const McpEnvironment& env);
[[nodiscard]] std::string redact_mcp_text(std::string_view text, const std::vector<std::string>& secrets);
// Texts and member names redacted at every depth; names that become equal
// collapse into one member, the later in name order winning.
[[nodiscard]] json::Value redact_mcp_json(const json::Value& value, const std::vector<std::string>& secrets);

// "ruvek-mcp-" and the argument hash of {envKey, owner, serverId}: the OS
// keyring entry of one environment value.
[[nodiscard]] std::string mcp_secret_reference(std::string_view owner_account_ref, std::string_view server_id,
                                               std::string_view env_key);

}  // namespace talix::ruvek::mcp
