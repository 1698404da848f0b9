#include "ruvek/runtime_provider/probe_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/unicode.h"
#include "base/unique_fd.h"
#include "process/lossy_utf8.h"
#include "ruvek/runtime_provider/refusals.h"

namespace talix::ruvek::runtime_provider {

using Clock = std::chrono::steady_clock;

namespace {

bool is_codex_prefix(std::string_view prefix) {
    return prefix.size() > 17 && prefix.starts_with("POST /v1/responses");
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
    text = unicode::trim_ascii_whitespace(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void send_reply(int fd) {
    std::string_view reply = PROBE_REPLY;
    while (!reply.empty()) {
        const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        reply.remove_prefix(static_cast<std::size_t>(n));
    }
}

enum class Connection { answered, give_up };

// Reads one request; the captured body goes to `result`.
Connection serve(int fd, std::string_view prefix, Clock::time_point deadline, const std::atomic<bool>& stop,
                 std::optional<json::Value>& result) {
    std::string buffer;
    std::size_t needed = 0;
    char chunk[8192];
    for (;;) {
        if (Clock::now() >= deadline || stop.load(std::memory_order_relaxed)) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (buffer.size() >= PROBE_BODY_LIMIT) break;
                continue;
            }
            return Connection::give_up;
        }
        if (n == 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.size() < needed) {
            if (buffer.size() >= PROBE_BODY_LIMIT) break;
            continue;
        }
        auto verdict = inspect_probe_request(buffer, prefix);
        switch (verdict.kind) {
            case ProbeRequestVerdict::Kind::mismatch:
                send_reply(fd);
                return Connection::answered;
            case ProbeRequestVerdict::Kind::too_large:
                return Connection::give_up;
            case ProbeRequestVerdict::Kind::not_json:
                send_reply(fd);
                return Connection::give_up;
            case ProbeRequestVerdict::Kind::captured:
                result = std::move(verdict.body);
                send_reply(fd);
                return Connection::give_up;
            case ProbeRequestVerdict::Kind::incomplete:
                needed = verdict.needed;
                break;
        }
        if (buffer.size() >= PROBE_BODY_LIMIT) break;
    }
    send_reply(fd);
    return Connection::answered;
}

std::optional<json::Value> capture(UniqueFd listener, std::string prefix, Clock::time_point deadline,
                                   std::shared_ptr<std::atomic<bool>> stop) {
    std::optional<json::Value> result;
    for (;;) {
        if (Clock::now() >= deadline || stop->load(std::memory_order_relaxed)) return result;
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return result;
        }
        // Accepted sockets do not inherit O_NONBLOCK on Linux; reads wait
        // at most 100 ms so the deadline and the flag are seen in time.
        timeval timeout{0, 100 * 1000};
        if (::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return result;
        if (serve(connection.get(), prefix, deadline, *stop, result) == Connection::give_up) return result;
    }
}

}  // namespace

ProbeRequestVerdict inspect_probe_request(std::string_view received, std::string_view prefix) {
    ProbeRequestVerdict verdict;
    const bool codex = is_codex_prefix(prefix);
    const auto separator = received.find("\r\n\r\n");
    if (separator == std::string_view::npos) return verdict;
    const std::string head = process::lossy_utf8(received.substr(0, separator));
    if (!std::string_view(head).starts_with(prefix)) {
        if (codex) print_refusal(refusal_line("unexpected outgoing request path or transport"));
        verdict.kind = ProbeRequestVerdict::Kind::mismatch;
        return verdict;
    }
    std::optional<std::uint64_t> length;
    std::size_t start = 0;
    while (start <= head.size() && !length) {
        auto end = head.find('\n', start);
        std::string_view line = std::string_view(head).substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? head.size() + 1 : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string lower = unicode::ascii_lower(line);
        if (!std::string_view(lower).starts_with("content-length:")) continue;
        length = parse_length(std::string_view(lower).substr(15));
    }
    if (!length) return verdict;
    if (*length > PROBE_BODY_LIMIT) {
        if (codex) print_refusal(refusal_line("outgoing request size"));
        verdict.kind = ProbeRequestVerdict::Kind::too_large;
        return verdict;
    }
    const std::size_t body_start = separator + 4;
    if (received.size() - body_start < *length) {
        verdict.needed = body_start + static_cast<std::size_t>(*length);
        return verdict;
    }
    auto body = json::parse_strict(received.substr(body_start, static_cast<std::size_t>(*length)));
    if (!body) {
        if (codex) print_refusal(refusal_line("outgoing request JSON"));
        verdict.kind = ProbeRequestVerdict::Kind::not_json;
        return verdict;
    }
    verdict.kind = ProbeRequestVerdict::Kind::captured;
    verdict.body = std::move(*body);
    return verdict;
}

Result<std::unique_ptr<ProbeListener>> ProbeListener::open(std::string_view runtime_id, std::string_view prefix) {
    auto refuse = [&]() -> Result<std::unique_ptr<ProbeListener>> {
        if (runtime_id == "codex") print_refusal(refusal_line("loopback listener preparation"));
        return fail(isolation_refusal(runtime_id));
    };
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_fd) return refuse();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return refuse();
    if (::listen(socket_fd.get(), 16) != 0) return refuse();
    socklen_t length = sizeof address;
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return refuse();

    std::unique_ptr<ProbeListener> listener(new ProbeListener());
    listener->m_port = ntohs(address.sin_port);
    listener->m_stop = std::make_shared<std::atomic<bool>>(false);
    listener->m_captured = std::make_shared<std::atomic<bool>>(false);
    listener->m_deadline = Clock::now() + PROBE_CAPTURE_LIMIT;
    std::packaged_task<std::optional<json::Value>()> task(
        [fd = std::make_shared<UniqueFd>(std::move(socket_fd)), prefix = std::string(prefix),
         deadline = listener->m_deadline, stop = listener->m_stop, captured = listener->m_captured]() mutable {
            auto body = capture(std::move(*fd), std::move(prefix), deadline, std::move(stop));
            if (body) captured->store(true);
            return body;
        });
    listener->m_result = task.get_future();
    try {
        listener->m_thread = std::thread(std::move(task));
    } catch (const std::system_error&) {
        // The probe cannot run without its capture thread.
        return refuse();
    }
    return listener;
}

bool ProbeListener::finished() const {
    return !m_result.valid() || m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::optional<json::Value> ProbeListener::join() {
    stop();
    if (m_thread.joinable()) m_thread.join();
    if (!m_result.valid()) return std::nullopt;
    return m_result.get();
}

ProbeListener::~ProbeListener() {
    stop();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace talix::ruvek::runtime_provider
