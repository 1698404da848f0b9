// A session with an MCP server reached by HTTP POST: one message per request,
// the reply as a JSON body or the first event of an event stream, the
// server's session id carried from reply to request. Redirects are never
// followed and every exchange is bounded by 10 seconds and 512 KiB. Used by
// the one thread that opened it; blocks that thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::mcp {

class HttpMcpSession {
public:
    // Checks the configured URL: absolute http(s), a host, no credentials.
    [[nodiscard]] static Result<HttpMcpSession> connect(const types::RuvekMcpServer& server);

    // One POST of `message`; the reply message (an empty object for 202).
    [[nodiscard]] Result<json::Value> send(const json::Value& message);
    // Sends a request with the next id; the reply must carry that id.
    [[nodiscard]] Result<json::Value> request(std::string_view method, json::Value params);

    [[nodiscard]] const std::optional<std::string>& session_id() const noexcept { return m_session_id; }

private:
    explicit HttpMcpSession(std::string url) : m_url(std::move(url)) {}
    std::string m_url;
    std::optional<std::string> m_session_id;
    std::uint64_t m_next_id = 1;
};

// Whether a reply's "Mcp-Session-Id" value may be kept: visible ASCII and tab.
[[nodiscard]] bool acceptable_session_id(std::string_view value);

}  // namespace talix::ruvek::mcp
