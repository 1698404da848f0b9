#include "net/bounded_read.h"

#include <fmt/format.h>

namespace talix::net {

std::string reply_too_large(std::size_t max_body_bytes) {
    constexpr std::size_t KIB = 1024;
    constexpr std::size_t MIB = 1024 * KIB;
    if (max_body_bytes >= MIB && max_body_bytes % MIB == 0)
        return fmt::format("the reply is larger than {} MiB", max_body_bytes / MIB);
    if (max_body_bytes >= KIB && max_body_bytes % KIB == 0)
        return fmt::format("the reply is larger than {} KiB", max_body_bytes / KIB);
    return fmt::format("the reply is larger than {} bytes", max_body_bytes);
}

std::size_t BoundedBody::on_data(char* data, std::size_t size, std::size_t count, void* self_pointer) {
    auto* self = static_cast<BoundedBody*>(self_pointer);
    const std::size_t length = size * count;
    if (length > self->m_limits.max_body_bytes - self->m_received) {
        // Returning less than was handed over makes libcurl end the transfer
        // with CURLE_WRITE_ERROR; nothing past the cap is stored.
        self->m_too_large = true;
        return 0;
    }
    self->m_received += length;
    if (self->m_use == BodyUse::keep) self->m_body.append(data, length);
    if (self->m_use == BodyUse::stream && self->m_sink && !self->m_sink(std::string_view(data, length))) {
        self->m_sink_stopped = true;
        return 0;
    }
    return length;
}

void BoundedBody::attach(CURL* easy) {
    m_body.clear();
    m_received = 0;
    m_too_large = false;
    m_sink_stopped = false;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BoundedBody::on_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // A reply that announces a larger body is refused before any of it is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_limits.max_body_bytes));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(m_limits.total_time.count()));
}

std::string BoundedBody::failure(CURLcode code, const char* error_buffer) const {
    if (m_too_large || code == CURLE_FILESIZE_EXCEEDED) return reply_too_large(m_limits.max_body_bytes);
    if (error_buffer != nullptr && error_buffer[0] != '\0') return std::string(error_buffer);
    return curl_easy_strerror(code);
}

}  // namespace talix::net
