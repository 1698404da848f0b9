// One MCP session over whichever transport the server is configured with:
// connect, the initialize handshake, then requests. Every operation opens its
// own session under a permit and drops it at its end; nothing is pooled. Used
// by one thread; blocks it.
#pragma once

#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/mcp/http_session.h"
#include "ruvek/mcp/stdio_session.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::mcp {

class McpSession {
public:
    // Checks the configuration before anything is started or sent: enabled,
    // transport "stdio" or "http". Consumes the environment (unused by http).
    [[nodiscard]] static Result<McpSession> connect(const types::RuvekMcpServer& server, McpEnvironment env);

    // "initialize" with our protocol version and client info, then the
    // "notifications/initialized" notification.
    [[nodiscard]] Result<void> initialize();
    // One request; its `result`.
    [[nodiscard]] Result<json::Value> request(std::string_view method, json::Value params);

private:
    explicit McpSession(std::variant<StdioMcpSession, HttpMcpSession> transport)
        : m_transport(std::move(transport)) {}
    std::variant<StdioMcpSession, HttpMcpSession> m_transport;
};

}  // namespace talix::ruvek::mcp
