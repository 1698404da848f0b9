#include "providers/oauth/callback_request.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/unicode.h"
#include "common/ids.h"
#include "providers/oauth/callback_url.h"
#include "providers/oauth/system_error.h"

namespace talix::providers::oauth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto HEAD_DEADLINE = std::chrono::milliseconds(1500);
constexpr auto MAX_READ_WAIT = std::chrono::milliseconds(100);
constexpr std::size_t READ_CHUNK = 1024;
constexpr std::string_view TERMINATOR = "\r\n\r\n";

struct Refusal {
    std::string_view status;
    std::string text;
    std::string_view page = REJECTED_PAGE;
    bool record_listener_error = false;
};

struct Head {
    std::string head;
    std::size_t trailing_bytes = 0;
};

bool set_timeout(int fd, int option, std::chrono::microseconds wait) {
    // A zero time-out means "wait for ever" to the kernel.
    if (wait < std::chrono::microseconds(1000)) wait = std::chrono::microseconds(1000);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::string head_too_large() {
    return "OAuth callback headers exceeded " + std::to_string(MAX_CALLBACK_HEAD_BYTES) + " bytes.";
}

// The request head, or how the read ended.
std::variant<Head, Refusal> read_bounded_oauth_http_request(int fd, const OAuthCallbackListenerRegistration& registration,
                                                            Clock::time_point deadline) {
    std::string buffer;
    bool discarding = false;
    char chunk[READ_CHUNK];
    while (!registration.stop_requested->load()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            if (discarding) return Refusal{"431 Request Header Fields Too Large", head_too_large()};
            return Refusal{"408 Request Timeout", "OAuth callback request timed out before headers completed."};
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        if (!set_timeout(fd, SO_RCVTIMEO, std::min<std::chrono::microseconds>(left, MAX_READ_WAIT))) {
            if (discarding) return Refusal{"431 Request Header Fields Too Large", head_too_large()};
            return Refusal{"500 Internal Server Error", "Unable to bound OAuth callback read: " + system_error(errno),
                           REJECTED_PAGE, true};
        }
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR) continue;
            if (discarding) return Refusal{"431 Request Header Fields Too Large", head_too_large()};
            return Refusal{"400 Bad Request", "Unable to read OAuth callback request: " + system_error(error)};
        }
        if (got == 0) {
            if (discarding) return Refusal{"431 Request Header Fields Too Large", head_too_large()};
            return Refusal{"400 Bad Request", "OAuth callback connection closed before headers completed."};
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        const std::size_t end = buffer.find(TERMINATOR);
        if (discarding) {
            if (end != std::string::npos || buffer.size() > MAX_DISCARDED_HEAD_BYTES) {
                return Refusal{"431 Request Header Fields Too Large", head_too_large()};
            }
            continue;
        }
        if (end != std::string::npos) {
            const std::size_t head_size = end + TERMINATOR.size();
            if (head_size > MAX_CALLBACK_HEAD_BYTES) {
                return Refusal{"431 Request Header Fields Too Large", head_too_large()};
            }
            return Head{buffer.substr(0, head_size), buffer.size() - head_size};
        }
        if (buffer.size() >= MAX_CALLBACK_HEAD_BYTES) discarding = true;
    }
    if (discarding) return Refusal{"431 Request Header Fields Too Large", head_too_large()};
    return Refusal{"409 Conflict", "OAuth callback listener was replaced before request completion."};
}

std::vector<std::string_view> head_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && unicode::ascii_lower(a) == unicode::ascii_lower(b);
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    text = unicode::trim_whitespace(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<Refusal> check_head(const Head& head) {
    if (!unicode::is_valid_utf8(head.head)) {
        return Refusal{"400 Bad Request", "OAuth callback headers were not valid UTF-8."};
    }
    const auto lines = head_lines(head.head);
    std::optional<std::uint64_t> content_length;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = lines[i].substr(0, colon);
        const std::string_view value = lines[i].substr(colon + 1);
        if (equals_ascii_ci(name, "transfer-encoding")) {
            return Refusal{"400 Bad Request", "OAuth callback GET must not use Transfer-Encoding."};
        }
        if (equals_ascii_ci(name, "content-length")) {
            const auto parsed = parse_content_length(value);
            if (!parsed) return Refusal{"400 Bad Request", "OAuth callback Content-Length was invalid."};
            if (content_length) return Refusal{"400 Bad Request", "OAuth callback included duplicate Content-Length headers."};
            content_length = parsed;
        }
    }
    if (content_length && *content_length != 0) {
        return Refusal{"400 Bad Request", "OAuth callback GET must not include a request body."};
    }
    if (head.trailing_bytes > 0) return Refusal{"400 Bad Request", "OAuth callback included undeclared request body bytes."};
    return std::nullopt;
}

// The request target of a plain GET of the registered path and Host, or the
// reason for rejecting it.
Result<std::string> parse_oauth_http_callback(std::string_view head, const ValidatedRedirectUri& redirect) {
    const auto lines = head_lines(head);
    if (lines.empty() || lines.front().empty()) return fail("OAuth callback request was empty.");
    std::vector<std::string_view> words;
    {
        const std::string_view line = lines.front();
        std::size_t pos = 0;
        while (pos < line.size()) {
            if (const std::size_t space = unicode::white_space_length_at(line, pos); space > 0) {
                pos += space;
                continue;
            }
            std::size_t end = pos;
            while (end < line.size() && unicode::white_space_length_at(line, end) == 0) ++end;
            words.push_back(line.substr(pos, end - pos));
            pos = end;
        }
    }
    if (words.empty()) return fail("OAuth callback request was empty.");
    if (words[0] != "GET") return fail("OAuth callback listener accepts GET requests only.");
    if (words.size() < 2 || !words[1].starts_with("/")) return fail("OAuth callback request target was invalid.");
    if (words.size() != 3 || words[2] != "HTTP/1.1") return fail("OAuth callback request must use HTTP/1.1.");
    const std::string_view target = words[1];
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != redirect.url.path) return fail("OAuth callback path mismatch. Expected " + redirect.url.path + ".");
    std::vector<std::string_view> hosts;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        if (equals_ascii_ci(lines[i].substr(0, colon), "host")) {
            hosts.push_back(unicode::trim_whitespace(lines[i].substr(colon + 1)));
        }
    }
    if (hosts.size() != 1) return fail("OAuth callback request must include exactly one Host header.");
    if (!equals_ascii_ci(hosts.front(), redirect.url.host + ":" + std::to_string(redirect.port))) {
        return fail("OAuth callback Host header did not exactly match the pending loopback host and port.");
    }
    return std::string(target);
}

ProviderOAuthCallbackRecord record_for(const ProviderOAuthPendingSecret& pending) {
    ProviderOAuthCallbackRecord record;
    record.provider = pending.provider;
    record.owner_account_id = pending.owner_account_id;
    record.state = pending.state;
    record.received_at = now_rfc3339();
    return record;
}

void note_error(const OAuthCallbackListenerRegistration& registration, const Result<void>& outcome) {
    if (!outcome) set_oauth_listener_error(*registration.listener_error, outcome.error());
}

}  // namespace

void write_oauth_callback_response(int fd, std::string_view status, std::string_view body) {
    std::string response = "HTTP/1.1 " + std::string(status) + "\r\n";
    response += "Content-Type: text/html; charset=utf-8\r\n";
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    response += "Cache-Control: no-store\r\n";
    response +=
        "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'\r\n";
    response += "Connection: close\r\n\r\n";
    response += body;
    std::size_t sent = 0;
    while (sent < response.size()) {
        const ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void handle_oauth_callback_stream(int fd, const ProviderOAuthPendingSecret& pending,
                                  const OAuthCallbackListenerRegistration& registration,
                                  const OAuthCallbackHandler& on_callback, const OAuthCallbackHandler& on_complete) {
    const auto refuse = [&](const Refusal& refusal) {
        if (refusal.record_listener_error) set_oauth_listener_error(*registration.listener_error, refusal.text);
        write_oauth_callback_response(fd, refusal.status, refusal.page);
    };

    const auto deadline = Clock::now() + HEAD_DEADLINE;
    if (!set_timeout(fd, SO_SNDTIMEO, HEAD_DEADLINE)) {
        refuse({"500 Internal Server Error", "Unable to bound OAuth callback response: " + system_error(errno),
                REJECTED_PAGE, true});
        return;
    }
    auto read = read_bounded_oauth_http_request(fd, registration, deadline);
    if (auto* refusal = std::get_if<Refusal>(&read)) {
        refuse(*refusal);
        return;
    }
    const Head& head = std::get<Head>(read);
    if (auto refusal = check_head(head)) {
        refuse(*refusal);
        return;
    }

    if (registration.stop_requested->load() || now_epoch_millis() >= registration.expires_at_epoch_ms) {
        write_oauth_callback_response(fd, "409 Conflict", NOT_COMPLETED_PAGE);
        return;
    }
    // A rejection before the state is known changes nothing: any local page
    // can send requests here, and only the attempt's own state may decide it.
    const auto reject = [&](const std::string& reason, bool state_matched) {
        if (state_matched) {
            auto record = record_for(pending);
            record.error = reason;
            note_error(registration, on_callback(record));
        }
        write_oauth_callback_response(fd, "400 Bad Request", REJECTED_PAGE);
    };
    auto redirect = validate_loopback_redirect_uri(pending.redirect_uri);
    if (!redirect) return reject(redirect.error(), false);
    auto target = parse_oauth_http_callback(head.head, *redirect);
    if (!target) return reject(target.error(), false);

    const std::string callback_url =
        "http://" + redirect->url.host + ":" + std::to_string(redirect->port) + *target;
    const auto outcome = parse_validated_oauth_callback_url(callback_url, pending.redirect_uri, pending.state);
    if (outcome.kind == OAuthCallbackOutcome::Kind::rejected) return reject(outcome.text, outcome.state_matched);

    bool expected = false;
    const bool is_code = outcome.kind == OAuthCallbackOutcome::Kind::code;
    if (!registration.completion_claimed->compare_exchange_strong(expected, true)) {
        write_oauth_callback_response(fd, is_code ? "202 Accepted" : "200 OK", is_code ? FINISHING_PAGE : NOT_COMPLETED_PAGE);
        return;
    }
    auto record = record_for(pending);
    if (is_code) {
        record.callback_url = callback_url;
    } else {
        record.error = outcome.text;
    }
    if (auto stored = on_callback(record); !stored) {
        registration.completion_claimed->store(false);
        set_oauth_listener_error(*registration.listener_error, stored.error());
        write_oauth_callback_response(fd, "500 Internal Server Error", STORAGE_ERROR_PAGE);
        return;
    }
    registration.stop_requested->store(true);
    if (is_code) {
        if (auto completed = on_complete(record); completed) {
            write_oauth_callback_response(fd, "200 OK", CONNECTED_PAGE);
        } else {
            set_oauth_listener_error(*registration.listener_error, completed.error());
            write_oauth_callback_response(fd, "502 Bad Gateway", NOT_COMPLETED_PAGE);
        }
    } else {
        write_oauth_callback_response(fd, "200 OK", NOT_COMPLETED_PAGE);
        note_error(registration, on_complete(record));
    }
    finish_oauth_completion_claim(pending, registration);
}

}  // namespace talix::providers::oauth
