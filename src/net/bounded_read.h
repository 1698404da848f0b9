// Bounded reads of HTTP replies over libcurl, for every client of an outside
// service (the account service, providers, OAuth servers, downloads): the
// body is kept in memory, or thrown away, only up to a cap; the transfer is
// cut the moment the reply goes past it (or announces that it will); and the
// whole exchange has a total time limit. One BoundedBody serves one transfer
// and is used by the thread that runs it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace talix::net {

// Far above any reply of the services we call: a larger body is a fault or an
// attack, not an answer.
inline constexpr std::size_t DEFAULT_MAX_REPLY_BYTES = 1024 * 1024;

struct ReadLimits {
    std::size_t max_body_bytes = DEFAULT_MAX_REPLY_BYTES;
    // From the start of the request to the last byte of the reply.
    std::chrono::milliseconds total_time{20'000};
};

enum class BodyUse {
    keep,     // the body is collected (up to the cap)
    discard,  // only the status matters; the body is read and dropped (up to the cap)
    stream,   // each piece goes to a sink as it arrives (up to the cap), nothing is kept
};

// Receives a streamed body piece by piece; false ends the transfer (the
// sink has seen enough, or refuses what it got).
using BodySink = std::function<bool(std::string_view piece)>;

// "the reply is larger than 1 MiB": the sentence of a reply cut for its size.
std::string reply_too_large(std::size_t max_body_bytes);

class BoundedBody {
public:
    explicit BoundedBody(ReadLimits limits, BodyUse use = BodyUse::keep) : m_limits(limits), m_use(use) {}
    // BodyUse::stream into `sink`, which runs on the transfer's thread.
    BoundedBody(ReadLimits limits, BodySink sink)
        : m_limits(limits), m_use(BodyUse::stream), m_sink(std::move(sink)) {}
    // libcurl keeps a pointer to this object for the transfer.
    BoundedBody(const BoundedBody&) = delete;
    BoundedBody& operator=(const BoundedBody&) = delete;

    // Sets the write callback, the size limit for a reply that announces its
    // length, and the total time limit on `easy`. Keep the object in place
    // until the transfer has ended.
    void attach(CURL* easy);

    // The sentence for a transfer that ended with `code` (not CURLE_OK):
    // reply_too_large when the reply went, or announced it would go, past the
    // cap (the body is then incomplete), else libcurl's message (the error
    // buffer's text when it holds one).
    std::string failure(CURLcode code, const char* error_buffer) const;

    // The kept body (empty when discarded).
    const std::string& body() const { return m_body; }
    std::string take_body() { return std::move(m_body); }
    // Body bytes delivered so far, kept or not.
    std::size_t received() const { return m_received; }
    // Whether the sink ended the transfer (its own reason, not a fault here).
    bool stopped_by_sink() const { return m_sink_stopped; }

private:
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self);

    ReadLimits m_limits;
    BodyUse m_use;
    BodySink m_sink;
    std::string m_body;
    std::size_t m_received = 0;
    bool m_too_large = false;
    bool m_sink_stopped = false;
};

}  // namespace talix::net
