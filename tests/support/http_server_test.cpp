// HttpServer: loopback HTTP and HTTPS peers driven by a real libcurl client.
#include "support/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace talix::test {
namespace http_server_test {

using namespace std::chrono_literals;

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::string> pieces;  // body as the write callback received it
    std::string headers;
    std::string error;
    long new_connections = 0;
};

struct ClientOptions {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;
    std::string ca_file;  // empty: the system's trust store only
    long timeout_ms = 30000;
    std::function<void(std::string_view)> on_piece;
};

ClientOptions trusting(const std::filesystem::path& ca_file, std::string method = "GET", std::string body = {},
                       std::vector<std::string> headers = {}) {
    ClientOptions options;
    options.ca_file = ca_file.string();
    options.method = std::move(method);
    options.body = std::move(body);
    options.headers = std::move(headers);
    return options;
}

// One libcurl handle; perform() may be called repeatedly to reuse the
// connection.
class Client {
public:
    Client() : m_curl(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(m_curl); }

    Reply perform(const std::string& url, const ClientOptions& options = {}) {
        Reply reply;
        m_on_piece = options.on_piece;
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_reset(m_curl);
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
        curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
        // Verification is on (the default) and stated here so no edit can
        // quietly drop it; trust comes only from the CA file given.
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.ca_file.empty()) curl_easy_setopt(m_curl, CURLOPT_CAINFO, options.ca_file.c_str());
        if (!options.body.empty() || options.method == "POST") {
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, options.body.c_str());
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
        }
        curl_slist* headers = nullptr;
        for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &Client::on_header);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &reply.headers);
        m_reply = &reply;
        reply.code = curl_easy_perform(m_curl);
        m_reply = nullptr;
        curl_slist_free_all(headers);
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &reply.new_connections);
        reply.error = error;
        return reply;
    }

private:
    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* client = static_cast<Client*>(self);
        std::string_view piece(data, size * count);
        client->m_reply->body.append(piece);
        client->m_reply->pieces.emplace_back(piece);
        if (client->m_on_piece) client->m_on_piece(piece);
        return size * count;
    }
    static size_t on_header(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    CURL* m_curl;
    Reply* m_reply = nullptr;
    std::function<void(std::string_view)> m_on_piece;
};

// Echoes what it received, so the test sees the server's parsing.
HttpHandler echo_handler() {
    return respond_with([](const HttpRequest& request) {
        HttpResponse response;
        response.status = request.path == "/missing" ? 404 : 200;
        response.headers = {{"Content-Type", "text/plain"},
                            {"X-Method", request.method},
                            {"X-Query", request.query},
                            {"X-Probe", request.header("x-probe").value_or("")}};
        response.body = request.body;
        return response;
    });
}

std::unique_ptr<HttpServer> start_server(bool tls, HttpHandler handler) {
    auto server = tls ? HttpServer::start_https(std::move(handler)) : HttpServer::start_http(std::move(handler));
    EXPECT_TRUE(server.has_value()) << server.error();
    return server ? std::move(*server) : nullptr;
}

TEST(HttpServer, HttpsRoundTripVerifiesPeerAgainstTestCa) {
    auto server = start_server(true, echo_handler());
    ASSERT_NE(server, nullptr);
    ASSERT_FALSE(server->ca_file().empty());
    const std::string port = std::to_string(server->port());

    struct Case {
        const char* name;
        std::string url;
        ClientOptions options;
        long status;
        std::string body;
        std::string method_seen;
    };
    const auto& ca = server->ca_file();
    const Case cases[] = {
        {"GET by address", server->url("/v1/models?limit=2"), trusting(ca), 200, "", "GET"},
        {"POST by host name", "https://localhost:" + port + "/v1/chat",
         trusting(ca, "POST", R"({"hello":"world"})", {"X-Probe: 42"}), 200, R"({"hello":"world"})", "POST"},
        {"chunked upload", server->url("/upload"),
         trusting(ca, "PUT", std::string(100000, 'z'), {"Transfer-Encoding: chunked"}), 200,
         std::string(100000, 'z'), "PUT"},
        {"error status", server->url("/missing"), trusting(ca), 404, "", "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        Reply reply = client.perform(c.url, c.options);
        ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_NE(reply.headers.find("X-Method: " + c.method_seen + "\r\n"), std::string::npos) << reply.headers;
    }

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].query, "limit=2");
    EXPECT_EQ(requests[1].header("X-PROBE"), "42");
    EXPECT_EQ(requests[1].header("Host"), "localhost:" + port);
    EXPECT_EQ(requests[2].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(requests[2].body.size(), 100000u);
}

TEST(HttpServer, ClientWithoutTheTestCaRejectsTheServer) {
    auto server = start_server(true, echo_handler());
    ASSERT_NE(server, nullptr);
    Client client;
    // Same request as above, trusting only the system's authorities.
    Reply reply = client.perform(server->url("/v1/models"));
    EXPECT_EQ(reply.code, CURLE_PEER_FAILED_VERIFICATION) << reply.error;
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(server->request_count(), 0u);
}

TEST(HttpServer, KeepsConnectionsAlive) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto server = start_server(tls, echo_handler());
        ASSERT_NE(server, nullptr);
        Client client;
        ClientOptions options = trusting(server->ca_file());
        Reply first = client.perform(server->url("/one"), options);
        Reply second = client.perform(server->url("/two"), options);
        ASSERT_EQ(first.code, CURLE_OK) << first.error;
        ASSERT_EQ(second.code, CURLE_OK) << second.error;
        EXPECT_EQ(first.new_connections, 1);
        EXPECT_EQ(second.new_connections, 0);
        EXPECT_EQ(server->connection_count(), 1u);
        EXPECT_EQ(server->request_count(), 2u);
    }
}

// The handler sends the next piece only after the client has received the
// previous one, so a server that buffered the stream could never finish.
TEST(HttpServer, ChunkedStreamReachesClientPieceByPiece) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        std::mutex mutex;
        std::condition_variable cv;
        int pieces_seen = 0;
        std::atomic<bool> handler_saw_client = true;
        auto server = start_server(tls, [&](HttpExchange& exchange) {
            exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
            for (int i = 0; i < 3; ++i) {
                exchange.send_chunk("data: piece " + std::to_string(i) + "\n\n");
                std::unique_lock lock(mutex);
                if (!cv.wait_for(lock, 20s, [&] { return pieces_seen > i; })) handler_saw_client = false;
            }
            exchange.end_chunked();
        });
        ASSERT_NE(server, nullptr);
        Client client;
        ClientOptions options = trusting(server->ca_file());
        options.on_piece = [&](std::string_view) {
            std::lock_guard lock(mutex);
            ++pieces_seen;
            cv.notify_all();
        };
        Reply reply = client.perform(server->url("/events"), options);
        ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
        EXPECT_TRUE(handler_saw_client);
        EXPECT_EQ(reply.body, "data: piece 0\n\ndata: piece 1\n\ndata: piece 2\n\n");
        EXPECT_GE(reply.pieces.size(), 3u);
        EXPECT_NE(reply.headers.find("Transfer-Encoding: chunked"), std::string::npos);
    }
}

TEST(HttpServer, FailureModesReachTheClient) {
    struct Case {
        const char* name;
        HttpHandler handler;
        long client_timeout_ms;
        std::vector<CURLcode> accepted;
    };
    const Case cases[] = {
        {"reset before any reply", [](HttpExchange& e) { e.reset(); }, 30000,
         {CURLE_RECV_ERROR, CURLE_GOT_NOTHING, CURLE_SSL_CONNECT_ERROR}},
        {"reset in the middle of a stream",
         [](HttpExchange& e) {
             e.begin_chunked(200, {});
             e.send_chunk("partial");
             e.reset();
         },
         30000, {CURLE_RECV_ERROR, CURLE_PARTIAL_FILE}},
        {"stream cut without its last chunk",
         [](HttpExchange& e) {
             e.begin_chunked(200, {});
             e.send_chunk("partial");
         },
         30000, {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}},
        {"truncated body", [](HttpExchange& e) { e.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); },
         30000, {CURLE_PARTIAL_FILE}},
        // The stall outlasts the client's limit; stopping the server must
        // still end the paused handler at once.
        {"stalled reply", [](HttpExchange& e) { if (e.pause(10min)) e.respond({200, {}, "late"}); }, 300,
         {CURLE_OPERATION_TIMEDOUT}},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "https: " : "http: ") + c.name);
            auto server = start_server(tls, c.handler);
            ASSERT_NE(server, nullptr);
            Client client;
            ClientOptions options = trusting(server->ca_file());
            options.timeout_ms = c.client_timeout_ms;
            Reply reply = client.perform(server->url("/"), options);
            EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), reply.code), c.accepted.end())
                << "curl said " << reply.code << ": " << reply.error;
            EXPECT_EQ(server->request_count(), 1u);
        }
    }
}

// Sends raw bytes over plain TCP and returns everything the server wrote
// before closing.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "could not connect to 127.0.0.1:" << port;
        if (fd >= 0) ::close(fd);
        return {};
    }
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

TEST(HttpServer, MalformedRequestsGet400AndNeverReachTheHandler) {
    auto server = start_server(false, echo_handler());
    ASSERT_NE(server, nullptr);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"request line without version", "GET /\r\n\r\n"},
        {"not HTTP", "GET / SPDY/3\r\n\r\n"},
        {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBroken header\r\n\r\n"},
        {"bad content length", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nhello"},
        {"length and chunked together",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
        {"oversized head", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = raw_exchange(server->port(), c.bytes);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    }
    EXPECT_EQ(server->request_count(), 0u);

    // The same connection style with a well-formed request is answered.
    std::string good = raw_exchange(server->port(), "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(good.starts_with("HTTP/1.1 200 OK\r\n")) << good;
    EXPECT_EQ(server->request_count(), 1u);
}

}  // namespace http_server_test
}  // namespace talix::test
