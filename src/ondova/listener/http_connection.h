// One connection of the continuity listener: reads one HTTP/1.1 request head
// (bounded in size and time), answers GET /health with the health payload
// of the record the connection was accepted with, a POST to a pairing
// consume path (its body bounded too) with the pairing consume, any other
// request with a JSON 404, and closes. Runs on the connection's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 16 * 1024;
inline constexpr std::chrono::seconds REQUEST_READ_LIMIT{10};
inline constexpr std::size_t MAX_CONSUME_BODY_BYTES = 256 * 1024;

inline constexpr std::string_view HEALTH_SERVICE = "talix-continuity-pairing";
inline constexpr std::string_view HEALTH_PROTOCOL_ID = "corvantis.continuity.pairing.v1";

// The request line of a request head: the method, the path without its
// query, and the query (empty when none). None when the head does not start with "METHOD SP TARGET SP
// HTTP/1.x".
struct RequestLine {
    std::string method;
    std::string path;
    std::string query;
};
[[nodiscard]] std::optional<RequestLine> parse_request_line(std::string_view head);

struct HealthReply {
    int status = 503;
    json::Ordered body;
};

// The /health reply for `record`: 200 with "ok" and "phoneReady" true
// exactly when the installation identity is readable (its row and a
// matching key in the OS keyring) and the record lists a transport.
[[nodiscard]] HealthReply ondova_http_health_payload(const OndovaPairingServerInfo& record);

// Serves the connection and closes it; an error sentence only for the logs.
Result<void> handle_ondova_http_stream(UniqueFd connection, const OndovaPairingServerInfo& record);

}  // namespace talix::ondova::listener
