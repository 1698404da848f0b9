// Reading one HTTP/1.1 request from a phone or agent connection: the bytes
// are buffered until the head's CR LF CR LF and the declared body have
// arrived, within a fixed limit (larger for the skills and rules catalog
// targets), then parsed into an HttpRequest. No keep-alive, no chunked
// bodies: one request per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::ondova::listener {

inline constexpr std::size_t REQUEST_READ_CHUNK = 4096;
inline constexpr std::chrono::seconds REQUEST_READ_TIMEOUT{3};
inline constexpr std::size_t REQUEST_LIMIT = 4'194'304;
inline constexpr std::size_t CATALOG_REQUEST_LIMIT = 16'785'408;

using HeaderMap = std::map<std::string, std::string, std::less<>>;
using QueryMap = std::map<std::string, std::string, std::less<>>;

// One parsed request. `path` is the raw target, query included; header
// names are trimmed and lower-cased, the last line of a repeated name wins.
struct HttpRequest {
    std::string method;
    std::string path;
    HeaderMap headers;
    std::string body;
};

// A Content-Length value: an optional "+" then decimal digits that fit 64
// bits, surrounding white space allowed.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The buffer limit for a request whose raw target is `target`.
[[nodiscard]] std::size_t request_limit_for_target(std::string_view target);

// Buffers one request as its bytes arrive and says when it is whole. The
// buffer never holds more than the current limit plus one read.
class HttpRequestReader {
public:
    enum class State { need_more, complete, too_large };

    // Appends bytes (at most one read's worth at a time) and reports.
    State feed(std::string_view bytes);
    // Whether the head's CR LF CR LF has arrived.
    [[nodiscard]] bool head_found() const { return m_head_end.has_value(); }
    [[nodiscard]] std::size_t buffered() const { return m_buffer.size(); }
    // The memory the buffer holds: never past the limit and one read while
    // reads are at most REQUEST_READ_CHUNK bytes.
    [[nodiscard]] std::size_t reserved() const { return m_buffer.capacity(); }
    // The declared body length and the limit in force once the head is in.
    [[nodiscard]] std::uint64_t content_length() const { return m_content_length; }
    [[nodiscard]] std::size_t limit() const { return m_limit; }
    // The request parsed from what is buffered; the body stops at
    // Content-Length or at what arrived. Needs head_found().
    [[nodiscard]] Result<HttpRequest> request() const;
    // The same, the buffer becoming the body; the reader is spent.
    [[nodiscard]] Result<HttpRequest> take_request() &&;

private:
    State check_found_head() const;
    // Method, path and headers; the body left empty.
    [[nodiscard]] Result<HttpRequest> parsed_head() const;
    [[nodiscard]] std::size_t body_length() const;
    // Grows the buffer to exactly `capacity` (when larger than it is).
    void reserve_exactly(std::size_t capacity);

    [[nodiscard]] std::string_view bytes() const { return {m_buffer.data(), m_buffer.size()}; }

    std::string m_buffer;
    std::optional<std::size_t> m_head_end;
    std::uint64_t m_content_length = 0;
    std::size_t m_limit = REQUEST_LIMIT;
};

inline constexpr std::string_view REQUEST_TOO_LARGE = "request_too_large: HTTP request exceeds route limit";
inline constexpr std::string_view MISSING_HEADERS = "invalid_http: missing headers";
inline constexpr std::string_view MISSING_REQUEST_LINE = "invalid_http: missing request line";

// Reads one request from a connected socket: each read at most 4096 bytes
// and at most three seconds. Errors are for the logs; the peer gets nothing.
[[nodiscard]] Result<HttpRequest> read_http_request(int fd);

// The path before the first "?" and the query's form pairs, the last of a
// repeated name winning. The path is neither decoded nor normalised.
struct PathAndQuery {
    std::string path;
    QueryMap query;
};
[[nodiscard]] PathAndQuery split_http_path_query(std::string_view target);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

}  // namespace talix::ondova::listener
