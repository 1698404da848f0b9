// The continuity listener's bad input at the wire, in a network of its own:
// request bytes in from a raw socket, curl (with "Expect:" so it sends its
// body at once) and Python's http.client, and the exact reply out (status
// line, the fixed header block, the body) or nothing at all for a request
// that is refused before any route runs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"
#include "listener_fixture.h"
#include "ondova/listener/listener.h"
#include "support/file_text.h"

namespace talix::ondova::listener {
namespace wire_test {

class ContinuityListenerWire : public testing::ListenerFixture {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        if (HasFatalFailure()) return;
        // Signed in, so a sync route gets as far as reading its body.
        sign_in(42);
        auto record = ensure_ondova_pairing_server();
        ASSERT_TRUE(record) << record.error();
        m_port = record->port;
    }

    std::string exchange(const std::string& bytes, bool close_after) const {
        return testing::raw_exchange("127.0.0.1", m_port, bytes, close_after);
    }

    std::uint16_t m_port = 0;
};

const std::string HEADER_BLOCK =
    "Access-Control-Allow-Headers: Authorization, Content-Type, Idempotency-Key, X-Ondova-Pairing-Nonce, "
    "X-Corvantis-Account-Ref, X-Corvantis-Session-Id, X-Corvantis-Key-Id, X-Corvantis-Request-Id, "
    "X-Corvantis-Requested-At, X-Corvantis-Signature\r\nAccess-Control-Allow-Methods: GET, POST, PUT, "
    "OPTIONS\r\nConnection: close\r\n\r\n";

std::string reply(const std::string& status_line, const std::string& body) {
    return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + HEADER_BLOCK + body;
}

const std::string UNKNOWN = R"({"error":"Unknown Ondova continuity route.","ok":false})";
const std::string NOT_JSON =
    R"({"code":"invalid_json","error":"invalid_json: request body is not valid JSON","ok":false})";
const std::string NOT_A_PUSH =
    R"({"code":"invalid_sync_push","error":"invalid_sync_push: request body does not match continuity push v1",)"
    R"("ok":false})";

std::string push(const std::string& length_lines, const std::string& body) {
    return "POST /v1/continuity/sync/push HTTP/1.1\r\nContent-Type: application/json\r\n" + length_lines + "\r\n\r\n" +
           body;
}

TEST_F(ContinuityListenerWire, RawRequestsGetTheirExactReplyOrNone) {
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;
        std::string expected;
    };
    const std::string unknown = reply("404 Not Found", UNKNOWN);
    const std::string not_json = reply("400 Bad Request", NOT_JSON);
    const std::string not_a_push = reply("422 Unprocessable Entity", NOT_A_PUSH);
    const Case cases[] = {
        {"a request line alone", "GET /nowhere\r\n\r\n", false, unknown},
        {"preflight on any path", "OPTIONS /v1/continuity/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         false, "HTTP/1.1 204 No Content\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 0\r\n" +
                    HEADER_BLOCK},
        {"bare line feeds never end a head", "GET /nowhere HTTP/1.1\nHost: a\n\n", true, ""},
        {"empty head", "\r\n\r\nGET /nowhere HTTP/1.1\r\n\r\n", true, ""},
        {"nothing but a close", "", true, ""},
        {"pipelined bytes dropped", "GET /nowhere HTTP/1.1\r\n\r\nOPTIONS / HTTP/1.1\r\n\r\n", false, unknown},
        // Twelve bytes are whole JSON, any shorter prefix is not.
        {"+12 read as 12", push("Content-Length: +12", "[1,2,3,4,55]"), false, not_a_push},
        {"+12 with 11 bytes served short at the close", push("Content-Length: +12", "[1,2,3,4,55"), true, not_json},
        {"-1 skipped", push("Content-Length: -1", "["), true, not_a_push},
        {"1e3 skipped", push("Content-Length: 1e3", "["), true, not_a_push},
        {"abc skipped, then 5", push("Content-Length: abc\r\nContent-Length: 5", "[1,2,"), false, not_json},
        {"4,194,305 refused at the head", "POST /v1/journal HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", false, ""},
        // Served short at the close, the request reaches the journal route,
        // which asks for its key before it reads a byte of the body.
        {"4,194,304 waits for its body", "POST /v1/journal HTTP/1.1\r\nContent-Length: 4194304\r\n\r\nab", true,
         reply("401 Unauthorized",
               R"({"code":"unauthorized_node_key","error":"unauthorized_node_key: missing bearer key","ok":false})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.bytes, c.close_after), c.expected);
    }
}

TEST_F(ContinuityListenerWire, CurlBodiesOfFiveMillionBytesByTarget) {
    const auto body_file = m_dir->path() / "five-million";
    {
        std::ofstream out(body_file, std::ios::binary);
        out << std::string(5'000'000, 'k');
    }
    struct Case {
        const char* path;
        bool served;
    };
    for (const Case& c : {Case{"/v1/journal", false}, Case{"/v1/skills", true}, Case{"/v1/rulesx", true}}) {
        SCOPED_TRACE(c.path);
        const auto reply_file = m_dir->path() / "reply";
        std::filesystem::remove(reply_file);
        auto ran = test::run_command({"curl", "-sS", "-o", reply_file.string(), "-w", "%{http_code}", "-H", "Expect:",
                                      "-H", "Content-Type: application/octet-stream", "--data-binary",
                                      "@" + body_file.string(), "http://127.0.0.1:" + std::to_string(m_port) + c.path},
                                     std::chrono::seconds(60));
        ASSERT_TRUE(ran) << ran.error();
        if (c.served) {
            EXPECT_EQ(ran->exit_code, 0) << ran->output;
            // Read whole and answered by the catalog route, which serves
            // neither POST of these paths.
            EXPECT_TRUE(ran->output.starts_with("405")) << ran->output;
            std::ifstream in(reply_file, std::ios::binary);
            const std::string body = ::talix::test::stream_text(in);
            EXPECT_NE(body.find("method_not_allowed: catalog route or method is unsupported"), std::string::npos)
                << body;
        } else {
            // Closed unanswered once the head named a length past 4 MiB.
            EXPECT_NE(ran->exit_code, 0) << ran->output;
            EXPECT_TRUE(ran->output.find("000") != std::string::npos) << ran->output;
        }
    }
}

// Every listed path asked with the methods its row does not take, as
// Python's http.client sends and reads them.
TEST_F(ContinuityListenerWire, WrongMethodsOnEveryRowThroughHttpClient) {
    const std::string consume_get =
        R"({"code":"method_not_allowed","error":"method_not_allowed: pairing consume requires a signed POST body",)"
        R"("ok":false})";
    const std::string sync_post_only =
        R"({"code":"method_not_allowed","error":"method_not_allowed: continuity sync v1 routes require POST",)"
        R"("ok":false})";
    const std::string bootstrap =
        R"({"code":"local_owner_required","error":"local_owner_required: pairing sessions can only be created and )"
        R"(displayed from the TALIX OS desktop","ok":false})";
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string body;
    };
    std::vector<Case> cases;
    for (const char* path : {"/health", "/.well-known/corvantis-continuity", "/android/sync-contract",
                             "/android/sync/events"})
        for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) cases.push_back({method, path, 404, UNKNOWN});
    for (const char* path : {"/android/sync/upsert", "/android/sync/import"})
        for (const char* method : {"GET", "PUT"}) cases.push_back({method, path, 404, UNKNOWN});
    cases.push_back({"DELETE", "/android/sync/state", 404, UNKNOWN});
    for (const char* path : {"/v1/continuity/pairing/consume", "/v1/continuity/pairing/bootstrap",
                             "/v1/continuity/dispatch/pull", "/v1/continuity/profile-preferences"})
        for (const char* method : {"GET", "PUT", "DELETE"}) cases.push_back({method, path, 404, UNKNOWN});
    for (const char* path : {"/pairing/consume", "/android/pair"}) {
        cases.push_back({"GET", path, 405, consume_get});
        for (const char* method : {"PUT", "DELETE"}) cases.push_back({method, path, 404, UNKNOWN});
    }
    for (const char* path : {"/v1/continuity/sync/push", "/v1/continuity/sync/pull", "/v1/continuity/sync/ack"})
        for (const char* method : {"GET", "PUT", "DELETE", "PATCH"}) cases.push_back({method, path, 405, sync_post_only});
    cases.push_back({"POST", "/v1/continuity/pairing/bootstrap", 403, bootstrap});
    cases.push_back({"GET", "/health/", 404, UNKNOWN});

    std::vector<std::string> argv = {"python3", test::in_source_tree("tests/support/http_exchange.py"), "127.0.0.1",
                                     std::to_string(m_port)};
    for (const auto& c : cases) {
        argv.push_back(c.method);
        argv.push_back(c.path);
    }
    auto printed = test::run_checked(argv, std::chrono::seconds(120));
    ASSERT_TRUE(printed) << printed.error();
    auto replies = json::parse_strict(*printed);
    ASSERT_TRUE(replies && replies->is_array() && replies->size() == cases.size()) << *printed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& got = (*replies)[i];
        SCOPED_TRACE(c.method + " " + c.path);
        ASSERT_FALSE(got.contains("error")) << got.dump();
        EXPECT_EQ(got["status"], c.status);
        EXPECT_EQ(got["body"], c.body);
        std::vector<std::string> names;
        for (const auto& header : got["headers"]) names.push_back(header[0].get<std::string>());
        EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Length", "Access-Control-Allow-Headers",
                                                   "Access-Control-Allow-Methods", "Connection"}));
    }
}

}  // namespace wire_test
}  // namespace talix::ondova::listener
