#include "support/http_server.h"

#include "base/c_handle.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace talix::test {
namespace {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024 * 1024;

using SslCtx = CHandle<SSL_CTX, SSL_CTX_free>;

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

std::string response_head(int status, const HttpHeaders& headers, std::string_view framing) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    head += framing;
    head += "\r\n";
    return head;
}

}  // namespace

struct HttpServer::State {
    HttpHandler handler;
    int listen_fd = -1;
    int wake_fd = -1;
    std::uint16_t port = 0;
    std::optional<TempDir> dir;
    std::filesystem::path ca_file;
    SslCtx tls;

    mutable std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopping = false;
    std::set<int> live_fds;
    std::vector<HttpRequest> requests;
    std::size_t connections = 0;
    std::thread acceptor;
    std::vector<std::thread> workers;

    void accept_loop();
    void serve(int fd);
};

// One accepted connection, plain or TLS, with the bytes read ahead of the
// request being parsed. Used only by its own thread, except that stop()
// may shut the socket down underneath it.
class HttpConnection {
public:
    HttpConnection(HttpServer::State& server, int fd, SSL* ssl) : m_server(server), m_fd(fd), m_ssl(ssl) {}

    bool open() const { return m_fd >= 0 && !m_failed; }

    // Reads more bytes into the buffer; false at end of stream or error.
    bool fill() {
        if (!open()) return false;
        char chunk[16 * 1024];
        while (true) {
            ssize_t n;
            if (m_ssl != nullptr) {
                n = SSL_read(m_ssl, chunk, sizeof chunk);
                if (n <= 0) return false;
            } else {
                n = ::recv(m_fd, chunk, sizeof chunk, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    bool write_all(std::string_view bytes) {
        if (!open()) return false;
        while (!bytes.empty()) {
            ssize_t n;
            if (m_ssl != nullptr) {
                n = SSL_write(m_ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
                if (n <= 0) {
                    m_failed = true;
                    return false;
                }
            } else {
                n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    m_failed = true;
                    return false;
                }
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // SO_LINGER with a zero timeout makes close() send RST instead of FIN.
    void reset() {
        std::lock_guard lock(m_server.mutex);
        if (m_fd < 0) return;
        linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        m_server.live_fds.erase(m_fd);
        ::close(m_fd);
        m_fd = -1;
    }

    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(m_server.mutex);
        return !m_server.stopped_cv.wait_for(lock, duration, [&] { return m_server.stopping; });
    }

    // Closes politely (TLS close_notify, then FIN) unless reset() ran.
    void close() {
        if (m_ssl != nullptr) {
            if (m_fd >= 0 && !m_failed) SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
            m_ssl = nullptr;
        }
        std::lock_guard lock(m_server.mutex);
        if (m_fd < 0) return;
        m_server.live_fds.erase(m_fd);
        ::close(m_fd);
        m_fd = -1;
    }

    // After an error reply: stop sending, then read and drop what the client
    // still sends (bounded), so closing does not turn into a reset that
    // destroys the reply before the client reads it.
    void drain_before_close() {
        if (m_fd < 0) return;
        ::shutdown(m_fd, SHUT_WR);
        timeval limit{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char sink[16 * 1024];
        std::size_t total = 0;
        ssize_t n;
        while (total < (1u << 20) && (n = ::recv(m_fd, sink, sizeof sink, 0)) > 0) total += static_cast<std::size_t>(n);
        m_failed = true;  // no TLS close_notify after the raw shutdown
    }

    std::string& buffer() { return m_buffer; }

private:
    HttpServer::State& m_server;
    int m_fd;
    SSL* m_ssl;
    bool m_failed = false;
    std::string m_buffer;
};

namespace {

enum class ReadOutcome { REQUEST, CLOSED, BAD };

// Reads until the buffer holds `size` bytes; false when the stream ends first.
bool read_at_least(HttpConnection& conn, std::size_t size) {
    while (conn.buffer().size() < size) {
        if (!conn.fill()) return false;
    }
    return true;
}

// Reads one CRLF-terminated line (without the CRLF) from the buffer.
bool read_line(HttpConnection& conn, std::string& line, std::size_t limit) {
    while (true) {
        auto end = conn.buffer().find("\r\n");
        if (end != std::string::npos) {
            line = conn.buffer().substr(0, end);
            conn.buffer().erase(0, end + 2);
            return true;
        }
        if (conn.buffer().size() > limit || !conn.fill()) return false;
    }
}

bool read_chunked_body(HttpConnection& conn, std::string& body) {
    while (true) {
        std::string line;
        if (!read_line(conn, line, 1024)) return false;
        std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
        std::size_t size = 0;
        auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) return false;
        if (size == 0) {
            // Trailers end with an empty line.
            do {
                if (!read_line(conn, line, MAX_HEAD_BYTES)) return false;
            } while (!line.empty());
            return true;
        }
        if (body.size() + size > MAX_BODY_BYTES || !read_at_least(conn, size + 2)) return false;
        if (conn.buffer().compare(size, 2, "\r\n") != 0) return false;
        body.append(conn.buffer(), 0, size);
        conn.buffer().erase(0, size + 2);
    }
}

ReadOutcome read_request(HttpConnection& conn, HttpRequest& request) {
    std::size_t head_end;
    while ((head_end = conn.buffer().find("\r\n\r\n")) == std::string::npos) {
        if (conn.buffer().size() > MAX_HEAD_BYTES) return ReadOutcome::BAD;
        if (!conn.fill()) return conn.buffer().empty() ? ReadOutcome::CLOSED : ReadOutcome::BAD;
    }
    if (head_end > MAX_HEAD_BYTES) return ReadOutcome::BAD;
    std::string head = conn.buffer().substr(0, head_end);
    conn.buffer().erase(0, head_end + 4);

    std::string_view rest(head);
    auto line_end = rest.find("\r\n");
    std::string_view start_line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
    auto first_space = start_line.find(' ');
    auto last_space = start_line.rfind(' ');
    if (first_space == std::string_view::npos || last_space == first_space) return ReadOutcome::BAD;
    request.method = std::string(start_line.substr(0, first_space));
    request.target = std::string(start_line.substr(first_space + 1, last_space - first_space - 1));
    request.version = std::string(start_line.substr(last_space + 1));
    if (!request.version.starts_with("HTTP/1.") || request.target.empty()) return ReadOutcome::BAD;
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);

    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return ReadOutcome::BAD;
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }

    auto encoding = request.header("Transfer-Encoding");
    auto length = request.header("Content-Length");
    bool has_body = (encoding && iequals(*encoding, "chunked")) || (length && *length != "0");
    if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue") && has_body) {
        if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::BAD;
    }
    if (encoding) {
        if (!iequals(*encoding, "chunked") || length) return ReadOutcome::BAD;
        return read_chunked_body(conn, request.body) ? ReadOutcome::REQUEST : ReadOutcome::BAD;
    }
    if (length) {
        std::size_t size = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
        if (ec != std::errc() || end != length->data() + length->size() || size > MAX_BODY_BYTES) {
            return ReadOutcome::BAD;
        }
        if (!read_at_least(conn, size)) return ReadOutcome::BAD;
        request.body = conn.buffer().substr(0, size);
        conn.buffer().erase(0, size);
    }
    return ReadOutcome::REQUEST;
}

bool wants_close(const HttpRequest& request) {
    auto connection = request.header("Connection");
    if (request.version == "HTTP/1.0") return !(connection && iequals(*connection, "keep-alive"));
    return connection && iequals(*connection, "close");
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

bool HttpExchange::respond(const HttpResponse& response) {
    if (m_state != State::IDLE) return false;
    bool close = wants_close(m_request);
    std::string framing = fmt::format("Content-Length: {}\r\n{}", response.body.size(), close ? "Connection: close\r\n" : "");
    std::string bytes = response_head(response.status, response.headers, framing);
    if (m_request.method != "HEAD") bytes += response.body;
    m_state = close ? State::CLOSE : State::DONE;
    if (!m_connection.write_all(bytes)) {
        m_state = State::CLOSE;
        return false;
    }
    return true;
}

bool HttpExchange::begin_chunked(int status, const HttpHeaders& headers) {
    if (m_state != State::IDLE) return false;
    m_state = State::STREAMING;
    if (!m_connection.write_all(response_head(status, headers, "Transfer-Encoding: chunked\r\n"))) {
        m_state = State::CLOSE;
        return false;
    }
    return true;
}

bool HttpExchange::send_chunk(std::string_view data) {
    if (m_state != State::STREAMING) return false;
    if (data.empty()) return true;  // an empty chunk would end the stream
    if (!m_connection.write_all(fmt::format("{:x}\r\n{}\r\n", data.size(), data))) {
        m_state = State::CLOSE;
        return false;
    }
    return true;
}

bool HttpExchange::end_chunked() {
    if (m_state != State::STREAMING) return false;
    m_state = wants_close(m_request) ? State::CLOSE : State::DONE;
    if (!m_connection.write_all("0\r\n\r\n")) {
        m_state = State::CLOSE;
        return false;
    }
    return true;
}

bool HttpExchange::write_raw(std::string_view bytes) {
    m_state = State::CLOSE;
    return m_connection.write_all(bytes);
}

void HttpExchange::reset() {
    m_state = State::CLOSE;
    m_connection.reset();
}

bool HttpExchange::pause(std::chrono::milliseconds duration) { return m_connection.pause(duration); }

HttpHandler respond_with(std::function<HttpResponse(const HttpRequest&)> handler) {
    return [handler = std::move(handler)](HttpExchange& exchange) { exchange.respond(handler(exchange.request())); };
}

void HttpServer::State::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        live_fds.insert(fd);
        ++connections;
        workers.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::State::serve(int fd) {
    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(tls.get());
        // A client that rejects our certificate ends the handshake here.
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
            ERR_clear_error();
            if (ssl != nullptr) SSL_free(ssl);
            std::lock_guard lock(mutex);
            live_fds.erase(fd);
            ::close(fd);
            return;
        }
    }
    HttpConnection conn(*this, fd, ssl);
    while (conn.open()) {
        HttpRequest request;
        ReadOutcome outcome = read_request(conn, request);
        if (outcome == ReadOutcome::CLOSED) break;
        if (outcome == ReadOutcome::BAD) {
            if (conn.write_all(response_head(400, {}, "Content-Length: 0\r\nConnection: close\r\n"))) {
                conn.drain_before_close();
            }
            break;
        }
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        HttpExchange exchange(conn, request);
        try {
            handler(exchange);
        } catch (const std::exception& e) {
            if (!exchange.answered()) exchange.respond({500, {}, fmt::format("test handler threw: {}", e.what())});
        } catch (...) {
            if (!exchange.answered()) exchange.respond({500, {}, "test handler threw"});
        }
        if (!exchange.answered()) exchange.respond({500, {}, "test handler sent no reply"});
        if (!exchange.keeps_alive()) break;
    }
    conn.close();
}

HttpServer::HttpServer() : m_state(std::make_unique<State>()) {}

HttpServer::~HttpServer() { stop(); }

namespace {

Result<void> listen_on_loopback(HttpServer::State& state, std::uint16_t port = 0) {
    // Writes to a client that went away must fail, not kill the test; the
    // program ignores SIGPIPE process-wide too.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    state.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state.listen_fd < 0) return fail(fmt::format("could not create a socket: {}", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(state.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(state.listen_fd, 64) != 0 ||
        ::getsockname(state.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail(fmt::format("could not listen on 127.0.0.1: {}", std::strerror(errno)));
    }
    state.port = ntohs(addr.sin_port);
    state.wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (state.wake_fd < 0) return fail(fmt::format("could not create an eventfd: {}", std::strerror(errno)));
    return {};
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start_http(HttpHandler handler, std::uint16_t port) {
    std::unique_ptr<HttpServer> server(new HttpServer());
    server->m_state->handler = std::move(handler);
    TRY(listen_on_loopback(*server->m_state, port));
    State* state = server->m_state.get();
    state->acceptor = std::thread([state] { state->accept_loop(); });
    return server;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start_https(HttpHandler handler, std::uint16_t port) {
    std::unique_ptr<HttpServer> server(new HttpServer());
    State& state = *server->m_state;
    state.handler = std::move(handler);
    state.dir = TRY(TempDir::create("talix-https"));
    TestCertificates certs = TRY(make_test_certificates(*state.dir));
    state.ca_file = certs.ca_file;

    state.tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!state.tls) return fail("could not create a TLS context");
    SSL_CTX_set_min_proto_version(state.tls.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(state.tls.get(), certs.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(state.tls.get(), certs.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(state.tls.get()) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        ERR_clear_error();
        return fail(fmt::format("could not load the test certificate: {}", reason));
    }
    TRY(listen_on_loopback(state, port));
    State* raw = &state;
    state.acceptor = std::thread([raw] { raw->accept_loop(); });
    return server;
}

void HttpServer::stop() {
    State& state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        if (state.stopping && !state.acceptor.joinable()) return;
        state.stopping = true;
        // Blocked reads and writes of live connections return at once.
        for (int fd : state.live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    state.stopped_cv.notify_all();
    if (state.wake_fd >= 0) {
        std::uint64_t one = 1;
        (void)::write(state.wake_fd, &one, sizeof one);
    }
    if (state.acceptor.joinable()) state.acceptor.join();
    // The acceptor has ended, so no worker is added any more.
    for (auto& worker : state.workers) {
        if (worker.joinable()) worker.join();
    }
    state.workers.clear();
    if (state.listen_fd >= 0) ::close(state.listen_fd);
    if (state.wake_fd >= 0) ::close(state.wake_fd);
    state.listen_fd = state.wake_fd = -1;
}

std::uint16_t HttpServer::port() const { return m_state->port; }

bool HttpServer::is_tls() const { return m_state->tls != nullptr; }

std::string HttpServer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}{}", is_tls() ? "https" : "http", port(), path.starts_with('/') ? "" : "/",
                       path);
}

const std::filesystem::path& HttpServer::ca_file() const { return m_state->ca_file; }

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests.size();
}

std::size_t HttpServer::connection_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->connections;
}

}  // namespace talix::test
