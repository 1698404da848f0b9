// The JSON-RPC 2.0 framing the MCP client speaks: building requests and
// notifications, unpacking a reply, splitting a server's standard output into
// bounded lines, and reading an HTTP reply body as JSON or an event stream.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::ruvek::mcp {

inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2025-03-26";
inline constexpr std::string_view MCP_CLIENT_NAME = "TALIX OS Ruvek";
inline constexpr std::string_view MCP_CLIENT_VERSION = "0.2.50";
// A request written to a server, an HTTP reply body, and one line of a
// server's standard output are each at most this long.
inline constexpr std::size_t MCP_MESSAGE_CAP = 524288;

[[nodiscard]] json::Value jsonrpc_request(std::uint64_t id, std::string_view method, json::Value params);
[[nodiscard]] json::Value jsonrpc_notification(std::string_view method, json::Value params);

// Whether the reply's `id` is a JSON number holding the non-negative integer
// `id` (a textual "1" never matches).
[[nodiscard]] bool reply_id_matches(const json::Value& reply, std::uint64_t id);

// The reply's `result`, or the server's error as a sentence (its message
// redacted).
[[nodiscard]] Result<json::Value> jsonrpc_result(const json::Value& reply);

// Reads one message as a server wrote it; repeated member names keep the
// last value.
[[nodiscard]] Result<json::Value> parse_message(std::string_view text);

// Splits a byte stream into lines ending at "\n" (a "\r" before it is
// removed). A line must be valid UTF-8 and at most MCP_MESSAGE_CAP bytes;
// the first that is not stops the splitter for good.
class LineSplitter {
public:
    enum class Stop { none, invalid_utf8, line_too_long };

    // Appends the complete lines found in `bytes` to `lines`; returns the
    // reason once stopped (lines before the bad one are still delivered).
    Stop feed(std::string_view bytes, std::vector<std::string>& lines);
    // At end of input: the unterminated rest as a last line, when any.
    Stop finish(std::vector<std::string>& lines);
    [[nodiscard]] Stop stopped() const noexcept { return m_stop; }

private:
    Stop emit(std::string line, std::vector<std::string>& lines);

    std::string m_pending;
    Stop m_stop = Stop::none;
};

// The reply carried by an HTTP body of status 2xx other than 202: the whole
// body as JSON, else the first "data:" line of an event stream that parses.
[[nodiscard]] Result<json::Value> http_reply_message(std::string_view body);

}  // namespace talix::ruvek::mcp
