// HttpServer: a small threaded HTTP/1.1 server on 127.0.0.1 with an
// ephemeral port, plain or TLS (throwaway CA made at start), for stand-ins of
// outside services. The handler runs on the connection's own thread, one
// thread per connection, and may answer in one piece, stream chunks, stall,
// or reset the connection. The owner creates and destroys the server; the
// accessors may be called from any thread.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talix::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path plus optional "?query"
    std::string path;
    std::string query;   // without the '?'
    std::string version; // "HTTP/1.1"
    HttpHeaders headers;
    std::string body;    // de-chunked when the client sent it chunked

    // First header with this name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;  // Content-Length is added by the server
    std::string body;
};

class HttpConnection;

// One request and the means to answer it. Every send returns false once the
// client has gone or the server is stopping; the handler should then return.
class HttpExchange {
public:
    HttpExchange(HttpConnection& connection, const HttpRequest& request) : m_connection(connection), m_request(request) {}

    const HttpRequest& request() const { return m_request; }

    // A complete reply framed by Content-Length.
    bool respond(const HttpResponse& response);
    // A reply streamed with Transfer-Encoding: chunked (server-sent events
    // and other streams): begin, any number of chunks, end. Each chunk is
    // sent at once.
    bool begin_chunked(int status, const HttpHeaders& headers);
    bool send_chunk(std::string_view data);
    bool end_chunked();
    // Exact bytes, for malformed or truncated replies; the connection closes
    // after the handler returns.
    bool write_raw(std::string_view bytes);
    // Drops the connection with a TCP reset, without a reply.
    void reset();
    // Waits, as a slow peer would; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds duration);

    bool answered() const { return m_state != State::IDLE; }
    bool keeps_alive() const { return m_state == State::DONE; }

private:
    enum class State { IDLE, STREAMING, DONE, CLOSE };
    HttpConnection& m_connection;
    const HttpRequest& m_request;
    State m_state = State::IDLE;
};

using HttpHandler = std::function<void(HttpExchange&)>;

// Adapts a handler that maps a request to one complete reply.
HttpHandler respond_with(std::function<HttpResponse(const HttpRequest&)> handler);

class HttpServer {
public:
    // `port` 0 takes an ephemeral port; another binds that port (for a
    // stand-in a program finds at an address fixed before the server starts).
    [[nodiscard]] static Result<std::unique_ptr<HttpServer>> start_http(HttpHandler handler, std::uint16_t port = 0);
    // Makes a throwaway CA and a certificate for 127.0.0.1 and localhost;
    // `port` as for start_http.
    [[nodiscard]] static Result<std::unique_ptr<HttpServer>> start_https(HttpHandler handler, std::uint16_t port = 0);

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // Stops: see stop().
    ~HttpServer();

    std::uint16_t port() const;
    bool is_tls() const;
    // "http(s)://127.0.0.1:<port>" + path.
    std::string url(std::string_view path = "/") const;
    // The CA to trust for this server (empty for plain HTTP).
    const std::filesystem::path& ca_file() const;

    // Copies of every complete request received so far, oldest first.
    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;
    // Connections accepted so far (a kept-alive connection counts once).
    std::size_t connection_count() const;

    // Stops accepting, wakes paused handlers, shuts every open connection
    // and joins all threads. Idempotent.
    void stop();

    struct State;

private:
    HttpServer();
    std::unique_ptr<State> m_state;
};

}  // namespace talix::test
