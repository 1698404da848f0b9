#include "ruvek/mcp/session.h"

#include "base/unicode.h"
#include "ruvek/mcp/jsonrpc.h"

namespace talix::ruvek::mcp {

namespace {

json::Value initialize_params() {
    json::Value client = json::Value::object();
    client["name"] = std::string(MCP_CLIENT_NAME);
    client["version"] = std::string(MCP_CLIENT_VERSION);
    json::Value params = json::Value::object();
    params["capabilities"] = json::Value::object();
    params["clientInfo"] = std::move(client);
    params["protocolVersion"] = std::string(MCP_PROTOCOL_VERSION);
    return params;
}

}  // namespace

Result<McpSession> McpSession::connect(const types::RuvekMcpServer& server, McpEnvironment env) {
    if (!server.enabled) return fail("MCP server is disabled");
    if (server.transport == "stdio") {
        auto session = TRY(StdioMcpSession::spawn(server, std::move(env)));
        return McpSession(std::move(session));
    }
    if (server.transport == "http") {
        env.clear();
        auto session = TRY(HttpMcpSession::connect(server));
        return McpSession(std::move(session));
    }
    return fail("MCP server transport must be stdio or http");
}

Result<void> McpSession::initialize() {
    const json::Value result = TRY(request("initialize", initialize_params()));
    const auto version = result.find("protocolVersion");
    if (version == result.end() || !version->is_string())
        return fail("MCP initialize response omitted protocolVersion");
    if (unicode::trim_whitespace(version->get_ref<const std::string&>()).empty())
        return fail("MCP initialize response returned an empty protocolVersion");
    const json::Value notification = jsonrpc_notification("notifications/initialized", json::Value::object());
    if (auto* stdio = std::get_if<StdioMcpSession>(&m_transport)) return stdio->write_message(notification);
    TRY(std::get<HttpMcpSession>(m_transport).send(notification));
    return {};
}

Result<json::Value> McpSession::request(std::string_view method, json::Value params) {
    if (auto* stdio = std::get_if<StdioMcpSession>(&m_transport)) return stdio->request(method, std::move(params));
    return std::get<HttpMcpSession>(m_transport).request(method, std::move(params));
}

}  // namespace talix::ruvek::mcp
