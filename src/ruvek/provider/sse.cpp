#include "ruvek/provider/sse.h"

#include <fmt/format.h>

namespace talix::ruvek::provider {

std::string sse_event_too_large(std::size_t max_event_bytes) {
    return fmt::format("The provider stream sent an event larger than {} bytes.", max_event_bytes);
}

Result<void> SseFramer::feed(std::string_view bytes, const EventHandler& on_event) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r') continue;
        if (c == '\n' && m_after_cr && i == start && m_line.empty()) {
            // The LF of a CR LF split across two pieces (or right after the CR).
            m_after_cr = false;
            start = i + 1;
            continue;
        }
        m_line.append(bytes.substr(start, i - start));
        if (m_line.size() + m_data.size() > m_max) return fail(sse_event_too_large(m_max));
        TRY(line(m_line, on_event));
        m_line.clear();
        m_after_cr = c == '\r';
        start = i + 1;
    }
    if (start < bytes.size()) {
        m_after_cr = false;
        m_line.append(bytes.substr(start));
        if (m_line.size() + m_data.size() > m_max) return fail(sse_event_too_large(m_max));
    }
    return {};
}

Result<void> SseFramer::line(std::string_view text, const EventHandler& on_event) {
    if (text.empty()) {
        if (m_has_data) {
            // A trailing LF of the data buffer is dropped, as the format says.
            SseEvent event{std::move(m_event), std::move(m_data)};
            m_event.clear();
            m_data.clear();
            m_has_data = false;
            return on_event(std::move(event));
        }
        m_event.clear();
        return {};
    }
    if (text.front() == ':') return {};
    std::string_view field = text;
    std::string_view value;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (m_has_data) m_data.push_back('\n');
        m_data.append(value);
        m_has_data = true;
    } else if (field == "event") {
        m_event.assign(value);
    }
    // "id", "retry" and unknown fields carry nothing we use.
    return {};
}

Result<void> SseFramer::finish(const EventHandler& on_event) {
    if (!m_line.empty()) {
        TRY(line(m_line, on_event));
        m_line.clear();
    }
    return line("", on_event);
}

}  // namespace talix::ruvek::provider
