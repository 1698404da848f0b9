// BoundedBody against a real loopback HTTP server: bodies up to the cap are
// read whole (kept or dropped), a body past the cap is cut at the cap whether
// its length was announced or not, and a body that never ends is cut by the
// total time limit.
#include "net/bounded_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "support/http_server.h"

namespace talix::net {
namespace bounded_read_test {

using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpServer;

struct Outcome {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string failure;  // empty on success
    std::string body;
    std::size_t received = 0;
};

Outcome fetch(const std::string& url, ReadLimits limits, BodyUse use) {
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    BoundedBody body(limits, use);
    body.attach(easy.get());
    Outcome outcome;
    outcome.code = curl_easy_perform(easy.get());
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
    if (outcome.code != CURLE_OK) outcome.failure = body.failure(outcome.code, error);
    outcome.received = body.received();
    outcome.body = body.take_body();
    return outcome;
}

// Serves "/<length>/<framing>": a body of `length` bytes, streamed from one
// small block ("chunked", or "length" for Content-Length framing), and
// "/trickle": a chunked body that gains one byte every 50 ms until the client
// leaves. Counts the bytes that reached the wire.
class StreamingServer {
public:
    StreamingServer() {
        auto started = HttpServer::start_http([this](HttpExchange& exchange) { serve(exchange); });
        if (started) m_server = std::move(*started);
        else m_error = started.error();
    }
    HttpServer* server() { return m_server.get(); }
    const std::string& error() const { return m_error; }
    std::string url(std::string_view path) const { return m_server->url(path); }
    std::size_t sent() const { return m_sent.load(); }

private:
    void serve(HttpExchange& exchange) {
        m_sent = 0;
        const std::string& path = exchange.request().path;
        if (path == "/trickle") {
            if (!exchange.begin_chunked(200, {})) return;
            while (exchange.send_chunk("x")) {
                ++m_sent;
                if (!exchange.pause(50ms)) return;
            }
            return;
        }
        const auto slash = path.find('/', 1);
        const std::size_t length = std::stoull(path.substr(1, slash - 1));
        const bool announced = path.substr(slash + 1) == "length";
        const std::string block(16 * 1024, 'b');
        if (announced) {
            if (!exchange.write_raw(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                                length)))
                return;
        } else if (!exchange.begin_chunked(200, {})) {
            return;
        }
        std::size_t sent = 0;
        while (sent < length) {
            const std::string_view slice(block.data(), std::min(block.size(), length - sent));
            if (!(announced ? exchange.write_raw(slice) : exchange.send_chunk(slice))) return;
            sent += slice.size();
            m_sent += slice.size();
        }
        if (!announced) exchange.end_chunked();
    }

    std::unique_ptr<HttpServer> m_server;
    std::string m_error;
    std::atomic<std::size_t> m_sent{0};
};

TEST(BoundedBodyTest, BodiesUpToTheCapAreReadAndLargerOnesAreCutAtIt) {
    StreamingServer server;
    ASSERT_TRUE(server.server()) << server.error();
    constexpr std::size_t CAP = 64 * 1024;
    constexpr std::size_t HUGE = 512u * 1024 * 1024;
    const struct {
        const char* name;
        std::size_t length;
        BodyUse use;
        bool fits;
    } cases[] = {
        {"empty", 0, BodyUse::keep, true},
        {"small", 1000, BodyUse::keep, true},
        {"exactly the cap", CAP, BodyUse::keep, true},
        {"one byte past the cap", CAP + 1, BodyUse::keep, false},
        {"far past the cap", HUGE, BodyUse::keep, false},
        {"dropped, exactly the cap", CAP, BodyUse::discard, true},
        {"dropped, far past the cap", HUGE, BodyUse::discard, false},
    };
    for (const auto& c : cases) {
        for (const std::string framing : {"chunked", "length"}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, framing));
            const Outcome outcome =
                fetch(server.url(fmt::format("/{}/{}", c.length, framing)), {.max_body_bytes = CAP}, c.use);
            EXPECT_EQ(outcome.status, 200);
            if (c.fits) {
                EXPECT_EQ(outcome.code, CURLE_OK) << outcome.failure;
                EXPECT_EQ(outcome.received, c.length);
                EXPECT_EQ(outcome.body, c.use == BodyUse::keep ? std::string(c.length, 'b') : std::string());
                continue;
            }
            EXPECT_NE(outcome.code, CURLE_OK);
            EXPECT_EQ(outcome.failure, "the reply is larger than 64 KiB");
            EXPECT_LE(outcome.received, CAP);
            EXPECT_LE(outcome.body.size(), CAP);
            // An announced length is refused before any of the body is read.
            if (framing == "length") {
                EXPECT_EQ(outcome.received, 0u);
            }
            // The client stopped reading: the server could not get a huge
            // body out.
            if (c.length == HUGE) {
                EXPECT_LT(server.sent(), HUGE / 8);
            }
        }
    }
}

TEST(BoundedBodyTest, ABodyThatNeverEndsIsCutByTheTotalTimeLimit) {
    StreamingServer server;
    ASSERT_TRUE(server.server()) << server.error();
    for (const BodyUse use : {BodyUse::keep, BodyUse::discard}) {
        SCOPED_TRACE(use == BodyUse::keep ? "kept" : "dropped");
        const Outcome outcome = fetch(server.url("/trickle"), {.total_time = 600ms}, use);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.code, CURLE_OPERATION_TIMEDOUT);
        EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
        EXPECT_GT(outcome.received, 0u);
        EXPECT_LT(outcome.received, DEFAULT_MAX_REPLY_BYTES);
    }
}

TEST(BoundedBodyTest, FailuresOtherThanSizeKeepLibcurlsMessage) {
    // Nothing listens on this port once the server is gone.
    std::string url;
    {
        auto server = HttpServer::start_http([](HttpExchange& exchange) { exchange.reset(); });
        ASSERT_TRUE(server) << server.error();
        url = (*server)->url("/");
    }
    const Outcome outcome = fetch(url, {}, BodyUse::keep);
    EXPECT_EQ(outcome.code, CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(outcome.failure.empty());
    EXPECT_EQ(outcome.failure.find("larger"), std::string::npos) << outcome.failure;
}

TEST(ReplyTooLargeTest, NamesTheCapInTheLargestWholeUnit) {
    EXPECT_EQ(reply_too_large(1024 * 1024), "the reply is larger than 1 MiB");
    EXPECT_EQ(reply_too_large(3 * 1024 * 1024), "the reply is larger than 3 MiB");
    EXPECT_EQ(reply_too_large(1536 * 1024), "the reply is larger than 1536 KiB");
    EXPECT_EQ(reply_too_large(64 * 1024), "the reply is larger than 64 KiB");
    EXPECT_EQ(reply_too_large(1000), "the reply is larger than 1000 bytes");
    EXPECT_EQ(reply_too_large(0), "the reply is larger than 0 bytes");
}

}  // namespace bounded_read_test
}  // namespace talix::net
