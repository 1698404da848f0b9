// The executed effect of an approved call of a registered MCP tool, in the
// shape the run records it (summary, stored output, what the provider is
// told, receipt). The caller resolves the registry binding and the server's
// environment first; when the call cannot complete it also unregisters the
// server's tools and stores the error before recording
// mcp_unavailable_execution. Blocks the calling thread; any thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/mcp/stdio_session.h"
#include "ruvek/tool_runtime/execution.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::mcp {

// Calls the remote tool. A run the server flagged as failed is an execution
// (outcome "server_error"); an error sentence means the call did not
// complete.
[[nodiscard]] Result<tool_runtime::RuvekToolExecution> execute_mcp_tool(std::string_view tool_id,
                                                                        const types::RuvekMcpServer& server,
                                                                        std::string_view remote_tool,
                                                                        const json::Value& arguments,
                                                                        McpEnvironment env);

// What the run records and the provider learns when the call failed.
[[nodiscard]] tool_runtime::RuvekToolExecution mcp_unavailable_execution(std::string_view tool_id,
                                                                         std::string_view server_id,
                                                                         std::string_view remote_tool,
                                                                         const json::Value& arguments,
                                                                         std::string_view error);

}  // namespace talix::ruvek::mcp
