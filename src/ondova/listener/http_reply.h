// The continuity listener's replies: one compact JSON document per
// connection with a fixed header block, and route errors turned into
// {"code", "error", "ok": false} with the status their leading code selects.
// Also the routes' shared body readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::ondova::listener {

// What a route answers when it does not fail.
// The wait a refusal for want of disk space asks of the peer.
inline constexpr std::int64_t FULL_DISK_RETRY_SECONDS = 60;
// The code of every answer to a request that found the disk full (507),
// but a blob chunk's, which has its own.
inline constexpr std::string_view STORAGE_FULL_CODE = "storage_full";

struct RouteReply {
    std::uint16_t status = 200;
    json::Value value;
};

[[nodiscard]] std::string_view http_reason_phrase(std::uint16_t status);

// The whole reply as bytes: status line, header block, compact body (none
// for 204).
[[nodiscard]] Result<std::string> http_json_reply(std::uint16_t status, const json::Value& value);
// A reply the peer does not take in within this is abandoned, so a client
// that never reads cannot hold a serving thread.
inline constexpr std::chrono::seconds REPLY_WRITE_DEADLINE{30};

// Writes http_json_reply whole, on a blocking or a non-blocking socket; a
// peer that takes nothing for REPLY_WRITE_DEADLINE ends the write.
Result<void> write_http_json(int fd, std::uint16_t status, const json::Value& value);

// The HTTP status an error text's code selects.
[[nodiscard]] std::uint16_t continuity_error_status(std::string_view error);
// The error reply's status and redacted body {code, error, ok: false}.
[[nodiscard]] RouteReply continuity_error_reply(std::string_view error);

// The error a sync route returns: authentication and replay errors, and a
// stream reset under way (a wait, not a malformed request), as they are; an
// idempotency-key clash as idempotency_conflict; anything else under `code`.
[[nodiscard]] std::string continuity_route_error(std::string_view code, std::string message);

// The body as one JSON document (an empty body is an empty object);
// repeated members keep their last value.
[[nodiscard]] Result<json::Value> json_body(std::string_view body);
// A string member trimmed of white space, none when absent, not a string
// or blank.
[[nodiscard]] std::optional<std::string> json_string(const json::Value& value, std::string_view name);

}  // namespace talix::ondova::listener
