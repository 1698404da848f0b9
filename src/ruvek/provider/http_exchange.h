// One HTTP exchange with a provider over libcurl: the reply read through the
// bounded-read helper (size cap), the peer's silence bounded rather than
// the whole answer, redirects never
// followed, peers always verified. Blocks the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/extra_trust.h"

namespace talix::ruvek::provider {

struct HttpCall {
    std::string url;
    bool post = true;
    std::string body;
    std::string content_type = "application/json";
    // "Name: value" lines; secret-bearing ones are wiped once sent.
    std::vector<std::string> headers;

    HttpCall() = default;
    HttpCall(const HttpCall&) = delete;
    HttpCall& operator=(const HttpCall&) = delete;
    HttpCall(HttpCall&&) = default;
    HttpCall& operator=(HttpCall&&) = default;
    ~HttpCall();
};

struct HttpLimits {
    // The longest the peer may stay silent: before its first byte, and
    // between two bytes of its reply.
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    // The whole exchange's bound; 0: none beyond the silence bound and the
    // caller's check.
    std::chrono::milliseconds total{0};
    std::size_t max_body_bytes = 32 * 1024 * 1024;
    const net::ExtraTrust* extra_trust = nullptr;
    // Plain http may also reach a private network address (a model server
    // the user runs on their own network), not only this computer.
    bool private_http = false;
};

struct HttpReply {
    long status = 0;
    std::string content_type;
    // The whole body, or for a stream handed to the sink, empty.
    std::string body;
    // The body went to the stream sink.
    bool streamed = false;
};

// Gets each piece of a 2xx text/event-stream body; false stops the
// transfer (the caller keeps its own reason).
using StreamSink = std::function<bool(std::string_view piece)>;

// Asked while the transfer runs, at most every TRANSFER_CHECK_INTERVAL,
// whether data arrives or the peer is silent.
// An error ends the transfer at once and is the exchange's error, unchanged.
using TransferCheck = std::function<Result<void>()>;
inline constexpr std::chrono::milliseconds TRANSFER_CHECK_INTERVAL{20};

// Sends `call`; a transport failure is a sentence naming `who`: "<who> did
// not answer within <n> seconds." (nothing came), "<who> stopped sending
// for <n> s." (a reply stalled past the silence bound), "<who> did not
// finish within <n> seconds." (the total bound), "<who> reply was cut: the reply is
// larger than ...", "<who> request failed: <reason>". With a sink, a 2xx
// event stream goes to it piece by piece; any other body is collected.
// With a check, the transfer stops when the check fails.
[[nodiscard]] Result<HttpReply> http_exchange(HttpCall& call, const HttpLimits& limits, const std::string& who,
                                              const StreamSink& sink = {}, const TransferCheck& check = {});

// Whether `url` is http(s) and, for plain http, names a loopback host (or,
// with `private_http`, a private network address).
[[nodiscard]] bool acceptable_provider_url(std::string_view url, bool private_http = false);

// Percent-encodes for one URL path segment or form value.
std::string url_escape(std::string_view text);

}  // namespace talix::ruvek::provider
