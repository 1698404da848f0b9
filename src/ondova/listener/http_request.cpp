#include "ondova/listener/http_request.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unicode.h"
#include "common/form_urlencoded.h"

namespace talix::ondova::listener {

namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";

// The lines of a head: split at LF, one CR before each LF dropped.
std::vector<std::string_view> head_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        head.remove_prefix(lf + 1);
    }
    return lines;
}

// The first `count` tokens of a line split at runs of white space.
std::vector<std::string_view> leading_tokens(std::string_view line, std::size_t count) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < line.size() && tokens.size() < count) {
        if (const std::size_t space = unicode::white_space_length_at(line, at)) {
            at += space;
            continue;
        }
        const std::size_t start = at;
        while (at < line.size() && unicode::white_space_length_at(line, at) == 0) ++at;
        tokens.push_back(line.substr(start, at - start));
    }
    return tokens;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
    if (unicode::is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    unicode::for_each_scalar(text, [&](char32_t scalar, std::size_t, std::size_t) { unicode::append_utf8(out, scalar); });
    return out;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    value = unicode::trim_whitespace(value);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

std::size_t request_limit_for_target(std::string_view target) {
    return target.starts_with("/v1/skills") || target.starts_with("/v1/rules") ? CATALOG_REQUEST_LIMIT
                                                                                : REQUEST_LIMIT;
}

void HttpRequestReader::reserve_exactly(std::size_t capacity) {
    if (capacity <= m_buffer.capacity()) return;
    // A string's own reserve may round up to twice its capacity; a fresh
    // one takes what is asked.
    std::string grown;
    grown.reserve(capacity);
    grown.append(m_buffer);
    m_buffer.swap(grown);
}

HttpRequestReader::State HttpRequestReader::feed(std::string_view bytes) {
    const std::size_t before = m_buffer.size();
    const std::size_t needed = before + bytes.size();
    if (needed > m_buffer.capacity()) {
        // Grow by doubling, but never past what the limit lets arrive.
        const std::size_t ceiling = std::max(needed, m_limit + REQUEST_READ_CHUNK);
        reserve_exactly(std::min(std::max(needed, m_buffer.capacity() * 2), ceiling));
    }
    m_buffer.append(bytes);
    if (m_head_end) return check_found_head();
    // No terminator lay wholly in the earlier bytes, so the first one can
    // only start in the last three of them or later.
    const std::size_t from = before < 3 ? 0 : before - 3;
    const std::size_t end = m_buffer.size() < 4 ? std::string::npos : this->bytes().find(HEAD_END, from);
    if (end == std::string::npos) return m_buffer.size() > REQUEST_LIMIT ? State::too_large : State::need_more;

    const std::string head = lossy_utf8(this->bytes().substr(0, end));
    const auto lines = head_lines(head);
    std::uint64_t length = 0;
    for (const std::string_view line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!unicode::equals_ignoring_ascii_case(unicode::trim_whitespace(line.substr(0, colon)), "content-length"))
            continue;
        if (const auto parsed = parse_content_length(line.substr(colon + 1))) {
            length = *parsed;
            break;
        }
    }
    std::size_t limit = REQUEST_LIMIT;
    if (!lines.empty()) {
        const auto tokens = leading_tokens(lines.front(), 2);
        if (tokens.size() == 2) limit = request_limit_for_target(tokens[1]);
    }
    if (length > limit) return State::too_large;
    m_head_end = end;
    m_content_length = length;
    m_limit = limit;
    // The whole request's size is known now: one allocation for the rest
    // instead of doubling, never past what the limit lets arrive.
    const std::size_t whole = end + HEAD_END.size() + static_cast<std::size_t>(length);
    reserve_exactly(std::min(whole, m_limit + REQUEST_READ_CHUNK));
    return check_found_head();
}

HttpRequestReader::State HttpRequestReader::check_found_head() const {
    // Completeness first: the read that completes a request is served even
    // when it carries the buffer past the limit.
    if (m_buffer.size() - (*m_head_end + HEAD_END.size()) >= m_content_length) return State::complete;
    return m_buffer.size() > m_limit ? State::too_large : State::need_more;
}

Result<HttpRequest> HttpRequestReader::request() const {
    auto request = TRY(parsed_head());
    const std::size_t body_start = *m_head_end + HEAD_END.size();
    request.body = bytes().substr(body_start, body_length());
    return request;
}

Result<HttpRequest> HttpRequestReader::take_request() && {
    auto request = TRY(parsed_head());
    // The body stays where it arrived: the head goes from the front of the
    // buffer, which then becomes the body without a second allocation.
    m_buffer.resize(*m_head_end + HEAD_END.size() + body_length());
    m_buffer.erase(0, *m_head_end + HEAD_END.size());
    request.body = std::move(m_buffer);
    m_buffer.clear();
    m_head_end.reset();
    return request;
}

std::size_t HttpRequestReader::body_length() const {
    const std::size_t available = m_buffer.size() - (*m_head_end + HEAD_END.size());
    return static_cast<std::size_t>(std::min<std::uint64_t>(m_content_length, available));
}

Result<HttpRequest> HttpRequestReader::parsed_head() const {
    if (!m_head_end) return fail(std::string(MISSING_HEADERS));
    const std::string head = lossy_utf8(bytes().substr(0, *m_head_end));
    const auto lines = head_lines(head);
    if (lines.empty()) return fail(std::string(MISSING_REQUEST_LINE));
    HttpRequest request;
    const auto tokens = leading_tokens(lines.front(), 2);
    if (!tokens.empty()) request.method = std::string(tokens[0]);
    if (tokens.size() > 1) request.path = std::string(tokens[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        request.headers[unicode::ascii_lower(unicode::trim_whitespace(lines[i].substr(0, colon)))] =
            std::string(unicode::trim_whitespace(lines[i].substr(colon + 1)));
    }
    return request;
}

Result<HttpRequest> read_http_request(int fd) {
    const timeval timeout{static_cast<time_t>(REQUEST_READ_TIMEOUT.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    HttpRequestReader reader;
    char chunk[REQUEST_READ_CHUNK];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) return std::move(reader).take_request();
        switch (reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
            case HttpRequestReader::State::complete: return std::move(reader).take_request();
            case HttpRequestReader::State::too_large: return fail(std::string(REQUEST_TOO_LARGE));
            case HttpRequestReader::State::need_more: break;
        }
    }
}

PathAndQuery split_http_path_query(std::string_view target) {
    const std::size_t question = target.find('?');
    PathAndQuery split{std::string(target.substr(0, question)), {}};
    if (question == std::string_view::npos) return split;
    for (auto& [name, value] : common::parse_form_urlencoded(target.substr(question + 1)))
        split.query[lossy_utf8(name)] = lossy_utf8(value);
    return split;
}

}  // namespace talix::ondova::listener
