#include "ruvek/runtime_provider/probe_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace talix::ruvek::runtime_provider {
namespace probe_listener_test {

using Kind = ProbeRequestVerdict::Kind;

std::string post(std::string_view line, std::string_view headers, std::string_view body) {
    return std::string(line) + "\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

TEST(ProbeRequestTest, InspectTable) {
    const std::string body = R"({"model":"gpt-5.1-codex","tools":[]})";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* name;
        std::string prefix;
        std::string received;
        Kind kind;
        const char* line;  // Codex standard-error line, "" for none
    };
    const Case cases[] = {
        {"complete", std::string(CODEX_REQUEST_PREFIX), post("POST /v1/responses HTTP/1.1", length, body), Kind::captured, ""},
        {"header block not finished", std::string(CODEX_REQUEST_PREFIX), "POST /v1/responses HTTP/1.1\r\nContent-Le",
         Kind::incomplete, ""},
        {"body still coming", std::string(CODEX_REQUEST_PREFIX),
         post("POST /v1/responses HTTP/1.1", length, body.substr(0, 5)), Kind::incomplete, ""},
        {"GET /", std::string(CODEX_REQUEST_PREFIX), post("GET / HTTP/1.1", "", ""), Kind::mismatch,
         "TALIX isolation probe refused codex: unexpected outgoing request path or transport\n"},
        {"longer path", std::string(CODEX_REQUEST_PREFIX), post("POST /v1/responsesX HTTP/1.1", length, body),
         Kind::mismatch, "TALIX isolation probe refused codex: unexpected outgoing request path or transport\n"},
        {"claude mismatch is silent", std::string(CLAUDE_REQUEST_PREFIX), post("GET / HTTP/1.1", "", ""), Kind::mismatch, ""},
        {"claude query string passes", std::string(CLAUDE_REQUEST_PREFIX),
         post("POST /v1/messages?beta=true HTTP/1.1", length, body), Kind::captured, ""},
        {"no length", std::string(CODEX_REQUEST_PREFIX), post("POST /v1/responses HTTP/1.1", "", body), Kind::incomplete, ""},
        {"plus sign", std::string(CODEX_REQUEST_PREFIX), post("POST /v1/responses HTTP/1.1", "content-length: +2\r\n", "{}"),
         Kind::captured, ""},
        {"capitals", std::string(CODEX_REQUEST_PREFIX), post("POST /v1/responses HTTP/1.1", "CONTENT-LENGTH: 2\r\n", "{}"),
         Kind::captured, ""},
        {"negative and lettered lengths passed over", std::string(CODEX_REQUEST_PREFIX),
         post("POST /v1/responses HTTP/1.1", "Content-Length: -2\r\nContent-Length: 2x\r\nContent-Length: 2\r\n", "{}"),
         Kind::captured, ""},
        {"announced 4 MiB + 1", std::string(CODEX_REQUEST_PREFIX),
         post("POST /v1/responses HTTP/1.1", "Content-Length: 4194305\r\n", ""), Kind::too_large,
         "TALIX isolation probe refused codex: outgoing request size\n"},
        {"announced 4 MiB", std::string(CODEX_REQUEST_PREFIX),
         post("POST /v1/responses HTTP/1.1", "Content-Length: 4194304\r\n", "{"), Kind::incomplete, ""},
        {"body not JSON", std::string(CODEX_REQUEST_PREFIX), post("POST /v1/responses HTTP/1.1", "Content-Length: 3\r\n", "{x}"),
         Kind::not_json, "TALIX isolation probe refused codex: outgoing request JSON\n"},
        {"only the announced bytes are the body", std::string(CODEX_REQUEST_PREFIX),
         post("POST /v1/responses HTTP/1.1", "Content-Length: 2\r\n", "{}garbage"), Kind::captured, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        auto verdict = inspect_probe_request(c.received, c.prefix);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(err, c.line);
    }
}

UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST(ProbeListenerTest, AnswersEveryoneWith400AndCapturesTheMatchingBody) {
    auto listener = ProbeListener::open("codex", CODEX_REQUEST_PREFIX);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(PROBE_REPLY.size(), 68u);
    ::testing::internal::CaptureStderr();
    {
        SCOPED_TRACE("a stray request is answered and the listener waits on");
        UniqueFd client = connect_to((*listener)->port());
        send_all(client.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(read_all(client.get()), PROBE_REPLY);
    }
    EXPECT_FALSE((*listener)->finished());
    {
        SCOPED_TRACE("header block and body sent apart, body in pieces");
        UniqueFd client = connect_to((*listener)->port());
        send_all(client.get(), "POST /v1/responses HTTP/1.1\r\nContent-Length: 24\r\n\r\n");
        std::this_thread::yield();
        send_all(client.get(), R"({"model":)");
        send_all(client.get(), R"("m","tools":[]})");
        EXPECT_EQ(read_all(client.get()), PROBE_REPLY);
    }
    auto body = (*listener)->join();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, (json::Value{{"model", "m"}, {"tools", json::Value::array()}}));
}

TEST(ProbeListenerTest, OversizeAnnouncementIsClosedWithoutAnAnswer) {
    auto listener = ProbeListener::open("claude-code", CLAUDE_REQUEST_PREFIX);
    ASSERT_TRUE(listener);
    UniqueFd client = connect_to((*listener)->port());
    send_all(client.get(), "POST /v1/messages HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n{");
    EXPECT_EQ(read_all(client.get()), "");
    EXPECT_FALSE((*listener)->join());
}

TEST(ProbeListenerTest, StopEndsAHalfReadRequestWithNothing) {
    auto listener = ProbeListener::open("claude-code", CLAUDE_REQUEST_PREFIX);
    ASSERT_TRUE(listener);
    UniqueFd client = connect_to((*listener)->port());
    send_all(client.get(), "POST /v1/messages HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"model\":");
    (*listener)->stop();
    EXPECT_FALSE((*listener)->join());
    EXPECT_TRUE((*listener)->finished());
}

}  // namespace probe_listener_test
}  // namespace talix::ruvek::runtime_provider
