// The consume routes of the continuity listener, served over a real
// connected socket pair: the JSON body with the code in the query, the
// form body, the body limits and the redacted error reply.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/unique_fd.h"
#include "common/form_urlencoded.h"
#include "fixture.h"
#include "ondova/listener/http_connection.h"

namespace talix::ondova::pairing {
namespace consume_route_test {

using testing::Phone;
using testing::ready_server;

class PairingConsumeRouteTest : public testing::PairingWorkspaceTest {
protected:
  // Sends `request` and returns the whole reply.
  std::string exchange(const std::string &request) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd server_end(fds[0]);
    UniqueFd client_end(fds[1]);
    std::thread writer([&] {
      std::string_view rest = request;
      while (!rest.empty()) {
        const ssize_t n =
            ::send(client_end.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0)
          return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    (void)listener::handle_ondova_http_stream(std::move(server_end),
                                              ready_server());
    writer.join();
    std::string reply;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(client_end.get(), chunk, sizeof chunk, 0)) > 0;)
      reply.append(chunk, n);
    return reply;
  }

  static std::string post(const std::string &target, const std::string &body,
                          const std::string &type) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  static std::string reply_body(const std::string &reply) {
    return reply.substr(reply.find("\r\n\r\n") + 4);
  }
};

TEST_F(PairingConsumeRouteTest, JsonBodyWithTheCodeInTheQueryPairsOnEveryPath) {
  const char *paths[] = {"/v1/continuity/pairing/consume", "/pairing/consume",
                         "/android/pair"};
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    const std::string code = create_code();
    const Phone phone = Phone::make(std::string("p") + std::to_string(path[1]));
    json::Value body =
        phone.consume_body(code, "account.42",
                           std::string("consume.") + std::to_string(path[1]) +
                               std::to_string(std::strlen(path)));
    body.erase("setupCode");
    const std::string reply =
        exchange(post(std::string(path) + "?c=" + common::form_urlencode(code),
                      *json::write_compact(body), "application/json"));
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    auto parsed = json::parse_strict(reply_body(reply));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["status"], "consumed");
    EXPECT_EQ((*parsed)["setupCodeHash"], sha256_hex(code));
  }
}

TEST_F(PairingConsumeRouteTest, RefusalsAreRedactedAndBounded) {
  const std::string code = create_code();
  const struct {
    const char *name;
    std::string request;
    const char *status;
    const char *error;
  } cases[] = {
      {"form fields are strings",
       post("/pairing/consume", "setupCode=" + code + "&version=1",
            "application/json"),
       "HTTP/1.1 400 ",
       "invalid_pairing_request: consume payload does not match v1: "},
      {"neither JSON nor form",
       post("/pairing/consume", "hello", "application/json"), "HTTP/1.1 400 ",
       "invalid_pairing_request: expected JSON or form fields"},
      {"not UTF-8",
       post("/pairing/consume", "c=\xff\xfe",
            "application/json; charset=utf-8"),
       "HTTP/1.1 400 ", "invalid_pairing_request: body must be UTF-8"},
      {"empty body", post("/pairing/consume", "", "application/json"),
       "HTTP/1.1 400 ",
       "invalid_pairing_request: setupCode is required for pairing"},
      {"a form without the rest of the request",
       post("/pairing/consume", "setupCode=" + code,
            "application/x-www-form-urlencoded"),
       "HTTP/1.1 400 ",
       "invalid_pairing_request: consume payload does not match v1: "},
      {"too large, refused unanswered",
       "POST /pairing/consume HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", "",
       nullptr},
      {"get", "GET /pairing/consume HTTP/1.1\r\n\r\n", "HTTP/1.1 405 ",
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = exchange(c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply;
    if (*c.status == '\0') {
      EXPECT_EQ(reply, "");
    }
    EXPECT_EQ(reply.find(code), std::string::npos)
        << "the setup code never comes back";
    if (!c.error)
      continue;
    auto parsed = json::parse_strict(reply_body(reply));
    ASSERT_TRUE(parsed) << reply;
    EXPECT_TRUE((*parsed)["error"].get<std::string>().starts_with(c.error))
        << reply;
    // None of these matched a setup code, so any local program could
    // have sent them: the phone link's peer error is left alone.
    EXPECT_EQ(text("SELECT last_peer_error_code FROM ondova_sync_state WHERE "
                   "owner_account_ref = 'account.42'"),
              "<null>");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_pairing_bootstraps WHERE status "
                  "= 'pending'"),
            1);
}

} // namespace consume_route_test
} // namespace talix::ondova::pairing
