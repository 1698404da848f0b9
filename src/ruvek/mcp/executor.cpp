#include "ruvek/mcp/executor.h"

#include "ruvek/mcp/tools.h"

namespace talix::ruvek::mcp {

namespace {

json::Value receipt(std::string_view tool_id, std::string_view server_id, std::string_view remote_tool,
                    const json::Value& arguments, std::string_view outcome) {
    json::Value out = json::Value::object();
    out["toolId"] = std::string(tool_id);
    out["serverId"] = std::string(server_id);
    out["remoteTool"] = std::string(remote_tool);
    out["argumentHash"] = tool_runtime::argument_hash(arguments);
    out["outcome"] = std::string(outcome);
    out["approvalRequired"] = true;
    return out;
}

}  // namespace

Result<tool_runtime::RuvekToolExecution> execute_mcp_tool(std::string_view tool_id,
                                                          const types::RuvekMcpServer& server,
                                                          std::string_view remote_tool, const json::Value& arguments,
                                                          McpEnvironment env) {
    const McpCallOutcome call = TRY(call_mcp_tool(server, std::move(env), remote_tool, arguments));
    json::Value output = json::Value::object();
    output["ok"] = !call.is_error;
    output["serverId"] = server.server_id;
    output["tool"] = std::string(remote_tool);
    output["content"] = call.content;
    output["isError"] = call.is_error;
    tool_runtime::RuvekToolExecution execution;
    execution.summary = call.is_error ? "Approved MCP tool returned an error result"
                                      : "Ruvek completed an explicitly approved MCP tool call";
    execution.provider_result = output;
    execution.output = std::move(output);
    execution.proof =
        receipt(tool_id, server.server_id, remote_tool, arguments, call.is_error ? "server_error" : "completed");
    return execution;
}

tool_runtime::RuvekToolExecution mcp_unavailable_execution(std::string_view tool_id, std::string_view server_id,
                                                           std::string_view remote_tool, const json::Value& arguments,
                                                           std::string_view error) {
    json::Value output = json::Value::object();
    output["ok"] = false;
    output["serverId"] = std::string(server_id);
    output["tool"] = std::string(remote_tool);
    output["error"] = std::string(error);
    output["isError"] = true;
    tool_runtime::RuvekToolExecution execution;
    execution.summary = "Approved MCP tool failed because its server became unavailable";
    execution.provider_result = output;
    execution.output = std::move(output);
    execution.proof = receipt(tool_id, server_id, remote_tool, arguments, "server_unavailable");
    return execution;
}

}  // namespace talix::ruvek::mcp
