// Server-sent-event framing (the text/event-stream format): bytes in, in
// pieces of any size, whole events out. Lines end in LF, CR LF or a lone CR;
// ":" lines are comments; "data" lines of one event are joined with LF; a
// blank line ends the event. One framer per stream, used by one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::ruvek::provider {

struct SseEvent {
    std::string event;  // the "event" field; empty when the event named none
    std::string data;
};

// Largest event (its data plus the line being read) a framer accepts: an
// answer's text arrives in many small events, so a larger one is a fault.
inline constexpr std::size_t DEFAULT_MAX_SSE_EVENT_BYTES = 4 * 1024 * 1024;

class SseFramer {
public:
    using EventHandler = std::function<Result<void>(SseEvent&&)>;

    explicit SseFramer(std::size_t max_event_bytes = DEFAULT_MAX_SSE_EVENT_BYTES) : m_max(max_event_bytes) {}

    // Frames `bytes` and hands each finished event to `on_event`; the first
    // error (the handler's, or an event over the limit) is returned and the
    // framer must not be fed again.
    [[nodiscard]] Result<void> feed(std::string_view bytes, const EventHandler& on_event);

    // At the end of the stream: dispatches an event that only lacked its
    // closing blank line (servers may end with one line feed only).
    [[nodiscard]] Result<void> finish(const EventHandler& on_event);

private:
    [[nodiscard]] Result<void> line(std::string_view text, const EventHandler& on_event);

    std::size_t m_max;
    std::string m_line;
    std::string m_event;
    std::string m_data;
    bool m_has_data = false;
    bool m_after_cr = false;
};

// "The provider stream sent an event larger than N bytes."
std::string sse_event_too_large(std::size_t max_event_bytes);

}  // namespace talix::ruvek::provider
