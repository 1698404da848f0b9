// The bounded HTTP request of the http.fetch tool: its arguments read into a
// request the user consents to, and the exchange itself (no redirects, no
// credentials, bounded time and body). Blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace talix::ruvek::tool_runtime {

struct HttpRequest {
    // The address as the URL parser normalises it (scheme and host in lower
    // case, an empty path as "/").
    std::string url;
    // The host as text; empty when the address has none.
    std::string host;
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::chrono::milliseconds timeout{8000};
    std::uint64_t max_bytes = 131072;

    // Validates and normalises a call's arguments.
    [[nodiscard]] static Result<HttpRequest> parse(const json::Value& arguments);
};

// A plain warning when `host` is this computer or a link-local or private
// network address (where the program's own listeners live), else nothing.
std::optional<std::string> local_host_warning(const std::string& host);

struct HttpFetchResult {
    long status = 0;
    std::optional<std::string> content_type;
    std::string body;  // at most max_bytes bytes
    bool truncated = false;
};

// Sends the request with the given time-out and reads at most max_bytes + 1
// body bytes.
[[nodiscard]] Result<HttpFetchResult> send_bounded(const HttpRequest& request, std::chrono::milliseconds timeout);

}  // namespace talix::ruvek::tool_runtime
