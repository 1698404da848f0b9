// The continuity listener's request reader over a real socket pair, its
// reply writer and status table, the routes' body readers and the route
// table's answers that need no workspace.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "ondova/listener/request_helpers.h"
#include "ondova/listener/routes.h"

namespace talix::ondova::listener {
namespace http_request_test {

// Sends `bytes` to the reader's end of a socket pair, closes the sending
// side when asked, and reads one request at the other end.
Result<HttpRequest> read_sent(const std::string& bytes, bool close_after = true) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail("socketpair");
    UniqueFd server(ends[0]);
    UniqueFd client(ends[1]);
    std::thread writer([&] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (close_after) ::shutdown(client.get(), SHUT_WR);
    });
    auto request = read_http_request(server.get());
    server.reset();
    writer.join();
    return request;
}

std::string with_length(const std::string& target, const std::string& length_line, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\n" + length_line + "\r\n\r\n" + body;
}

TEST(ContinuityRequestReader, RequestsAreReadWithinTheirLimitsOrRefusedUnanswered) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty when served
        std::string method;
        std::string path;
        HeaderMap headers;
        std::string body;
    };
    const std::string five_million(5'000'000, 'k');
    const Case cases[] = {
        {"no header lines", "GET /health\r\n\r\n", "", "GET", "/health", {}, ""},
        {"bare line feeds never end a head", "GET /health HTTP/1.1\nHost: a\n\n", std::string(MISSING_HEADERS), "", "", {}, ""},
        {"nothing sent", "", std::string(MISSING_HEADERS), "", "", {}, ""},
        {"empty head", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", std::string(MISSING_REQUEST_LINE), "", "", {}, ""},
        {"plus sign", with_length("/a", "Content-Length: +12", "hello world!tail"), "", "POST", "/a",
         {{"content-length", "+12"}}, "hello world!"},
        {"negative is skipped", with_length("/a", "Content-Length: -1", "abc"), "", "POST", "/a",
         {{"content-length", "-1"}}, ""},
        {"exponent is skipped", with_length("/a", "Content-Length: 1e3", "abc"), "", "POST", "/a",
         {{"content-length", "1e3"}}, ""},
        {"first parseable length wins, last header value kept",
         with_length("/a", "content-length: abc\r\nCONTENT-LENGTH : 5", "hello world"), "", "POST", "/a",
         {{"content-length", "5"}}, "hello"},
        {"repeated names and a line without a colon",
         "GET /s HTTP/1.1\r\nX-Corvantis-Session-Id: a\r\nno colon here\r\nx-corvantis-session-id : b \r\n\r\n", "", "GET",
         "/s", {{"x-corvantis-session-id", "b"}}, ""},
        {"short body at peer close", with_length("/a", "Content-Length: 10", "abc"), "", "POST", "/a",
         {{"content-length", "10"}}, "abc"},
        {"pipelined bytes dropped", with_length("/a", "Content-Length: 2", "{}GET /b HTTP/1.1\r\n\r\n"), "", "POST",
         "/a", {{"content-length", "2"}}, "{}"},
        {"method alone", "POST\r\n\r\n", "", "POST", "", {}, ""},
        {"head read as lossy UTF-8", "GET /\xff?x HTTP/1.1\r\n\r\n", "", "GET", "/\xEF\xBF\xBD?x", {}, ""},
        {"length past the limit refused at the head", with_length("/v1/health", "Content-Length: 4194305", ""),
         std::string(REQUEST_TOO_LARGE), "", "", {}, ""},
        {"journal body past the limit", with_length("/v1/journal", "Content-Length: 5000000", five_million),
         std::string(REQUEST_TOO_LARGE), "", "", {}, ""},
        {"skills body within its larger limit", with_length("/v1/skills", "Content-Length: 5000000", five_million), "",
         "POST", "/v1/skills", {{"content-length", "5000000"}}, five_million},
        {"a head that never ends", "GET / HTTP/1.1\r\nX: " + std::string(4'200'000, 'a'),
         std::string(REQUEST_TOO_LARGE), "", "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = read_sent(c.bytes);
        if (!c.error.empty()) {
            ASSERT_FALSE(request.has_value());
            EXPECT_EQ(request.error(), c.error);
            continue;
        }
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(request->method, c.method);
        EXPECT_EQ(request->path, c.path);
        EXPECT_EQ(request->headers, c.headers);
        EXPECT_TRUE(request->body == c.body) << request->body.size() << " bytes of body";
    }
}

// A request is whole before it is too large: the read that completes it is
// served even past the limit; one byte more declared and it is refused.
TEST(ContinuityRequestReader, CompletenessIsTestedBeforeTheLimit) {
    const std::string head = "POST /v1/journal HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n";
    for (const std::size_t missing : {0U, 1U}) {
        SCOPED_TRACE(missing);
        HttpRequestReader reader;
        ASSERT_EQ(reader.feed(head), HttpRequestReader::State::need_more);
        ASSERT_EQ(reader.feed(std::string(REQUEST_LIMIT - 200, 'x')), HttpRequestReader::State::need_more);
        const auto last = reader.feed(std::string(200 - missing, 'x'));
        EXPECT_GT(reader.buffered(), REQUEST_LIMIT);
        EXPECT_LE(reader.reserved(), REQUEST_LIMIT + REQUEST_READ_CHUNK);
        EXPECT_EQ(last, missing == 0 ? HttpRequestReader::State::complete : HttpRequestReader::State::too_large);
    }
}

TEST(ContinuityRequestReader, TargetsSplitIntoPathAndLastWinsQuery) {
    struct Case {
        const char* target;
        const char* path;
        QueryMap query;
    };
    const Case cases[] = {
        {"/a?x=1&x=2&y", "/a", {{"x", "2"}, {"y", ""}}},
        {"/q?q=a%20b+c", "/q", {{"q", "a b c"}}},
        {"/%2e%2e/b?&&=v&n=%ff", "/%2e%2e/b", {{"", "v"}, {"n", "\xEF\xBF\xBD"}}},
        {"/plain", "/plain", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto split = split_http_path_query(c.target);
        EXPECT_EQ(split.path, c.path);
        EXPECT_EQ(split.query, c.query);
    }
}

TEST(ContinuityReplies, RepliesAreCompactJsonUnderTheFixedHeaderBlock) {
    const std::string block =
        "Access-Control-Allow-Headers: Authorization, Content-Type, Idempotency-Key, X-Ondova-Pairing-Nonce, "
        "X-Corvantis-Account-Ref, X-Corvantis-Session-Id, X-Corvantis-Key-Id, X-Corvantis-Request-Id, "
        "X-Corvantis-Requested-At, X-Corvantis-Signature\r\nAccess-Control-Allow-Methods: GET, POST, PUT, "
        "OPTIONS\r\nConnection: close\r\n\r\n";
    const auto ok = http_json_reply(200, json::Value{{"z", 1}, {"a", json::Value::array()}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 14\r\n" + block +
                       R"({"a":[],"z":1})");
    const auto empty = http_json_reply(204, json::Value{{"ignored", true}});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty,
              "HTTP/1.1 204 No Content\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 0\r\n" + block);
    EXPECT_EQ(ok->find("Access-Control-Allow-Origin"), std::string::npos) << "no web page may read a reply";

    const auto error = continuity_error_reply("invalid_json: request body is not valid JSON");
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(*json::write_compact(error.value),
              R"({"code":"invalid_json","error":"invalid_json: request body is not valid JSON","ok":false})");
    const auto bare = continuity_error_reply("catalog_unavailable");
    EXPECT_EQ(bare.status, 500);
    EXPECT_EQ(bare.value["code"], "catalog_unavailable");
    EXPECT_EQ(bare.value["error"], "catalog_unavailable");
}

TEST(ContinuityReplies, ErrorCodesSelectTheirStatusInTableOrder) {
    struct Case {
        const char* error;
        std::uint16_t status;
        const char* reason;
    };
    const Case cases[] = {
        {"catalog_auth_required: forbidden", 403, "Forbidden"},
        {"catalog_auth_required: forbidden here too", 403, "Forbidden"},
        {"catalog_auth_required", 401, "Unauthorized"},
        {"catalog_auth_required: sign in", 401, "Unauthorized"},
        {"account_repair_required: x", 409, "Conflict"},
        {"catalog_unavailable", 500, "Internal Server Error"},
        {"unauthorized_session: no", 401, "Unauthorized"},
        {"invalid_request_signature: x", 401, "Unauthorized"},
        {"invalid_event_signature: x", 401, "Unauthorized"},
        {"invalid_pairing_proof: x", 401, "Unauthorized"},
        {"revoked_session: x", 403, "Forbidden"},
        {"forbidden_node_scope: x", 403, "Forbidden"},
        {"local_owner_required: x", 403, "Forbidden"},
        {"owner_review_required: x", 403, "Forbidden"},
        {"pairing_replay: x", 409, "Conflict"},
        {"idempotency_conflict: x", 409, "Conflict"},
        {"skill_sensitivity_conflict: x", 409, "Conflict"},
        {"pairing_code_expired: x", 410, "Gone"},
        {"expired_session: x", 410, "Gone"},
        {"unsupported_protocol: x", 422, "Unprocessable Entity"},
        {"invalid_sync_ack: x", 422, "Unprocessable Entity"},
        {"invalid_knowledge_import: x", 422, "Unprocessable Entity"},
        {"rate_limit_node_key", 429, "Too Many Requests"},
        {"rate_limit_node_key: slow down", 429, "Too Many Requests"},
        {"pairing_repair_required: x", 503, "Service Unavailable"},
        {"method_not_allowed: transport_repair_required", 503, "Service Unavailable"},
        {"request_capacity_node_key: rate limiter unavailable", 503, "Service Unavailable"},
        // The desktop's own waits: the phone comes back after Retry-After.
        {"continuity_stream_reset_running: this stream is being reset on the desktop; retry after 5 seconds", 503,
         "Service Unavailable"},
        {"account_session_renewing: retry after 5 seconds", 503, "Service Unavailable"},
        {"invalid_sync_push: continuity_stream_reset_running: x", 422, "Unprocessable Entity"},
        {"method_not_allowed: TALIX Node route method is not allowed", 405, "Method Not Allowed"},
        {"trusted_device_not_found: x", 404, "Not Found"},
        {"project_not_found: x", 404, "Not Found"},
        {"invalid_json: x", 400, "Bad Request"},
        {"pairing_code_invalid: x", 400, "Bad Request"},
        {"invalid_http: x", 400, "Bad Request"},
        {"Catalog_unavailable", 400, "Bad Request"},
        {" unauthorized_session", 400, "Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(continuity_error_status(c.error), c.status);
        EXPECT_EQ(http_reason_phrase(c.status), c.reason);
    }
    EXPECT_EQ(http_reason_phrase(201), "OK");
}

TEST(ContinuityReplies, RouteErrorsAndBodyReaders) {
    const struct {
        const char* message;
        const char* error;
    } errors[] = {
        {"forbidden_scope: session does not grant the required continuity scope",
         "forbidden_scope: session does not grant the required continuity scope"},
        {"pairing_repair_required: x", "pairing_repair_required: x"},
        {"continuity_stream_reset_running: retry after 5 seconds", "continuity_stream_reset_running: retry after 5 seconds"},
        {"Continuity idempotency key was reused", "idempotency_conflict: Continuity idempotency key was reused"},
        {"forbidden_scope without colon", "invalid_sync_push: forbidden_scope without colon"},
        {"bad cursor", "invalid_sync_push: bad cursor"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.message);
        EXPECT_EQ(continuity_route_error("invalid_sync_push", e.message), e.error);
    }

    const struct {
        const char* body;
        std::optional<json::Value> value;
    } bodies[] = {
        {"42", json::Value(42)},
        {"", json::Value::object()},
        {"{\"a\":1,\"a\":2} \n", json::Value{{"a", 2}}},
        {"{\"a\":1}x", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.body);
        const auto parsed = json_body(b.body);
        ASSERT_EQ(parsed.has_value(), b.value.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *b.value);
        } else {
            EXPECT_EQ(parsed.error(), "invalid_json: request body is not valid JSON");
        }
    }

    const json::Value value{{"state", " revoked "}, {"n", 7}, {"blank", "  "}};
    EXPECT_EQ(json_string(value, "state"), "revoked");
    EXPECT_EQ(json_string(value, "n"), std::nullopt);
    EXPECT_EQ(json_string(value, "blank"), std::nullopt);
    EXPECT_EQ(json_string(value, "absent"), std::nullopt);
    EXPECT_EQ(json_string(json::Value::array({value}), "state"), std::nullopt);
}

// Answers of the route table that reach no workspace: the preflight, the
// unknown routes, the method errors and the refused bootstrap.
TEST(ContinuityRouteTable, MethodsAndPathsAreMatchedExactly) {
    struct Case {
        const char* method;
        const char* target;
        std::uint16_t status;
        const char* error;  // the error text, or the reply body
    };
    const Case cases[] = {
        {"OPTIONS", "/nowhere", 204, ""},
        {"OPTIONS", "/v1/continuity/pairing/bootstrap", 204, ""},
        {"GET", "/healthx", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"POST", "/health", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"get", "/health", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"GET", "/", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"", "", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"GET", "/pairing/consume", 405, "method_not_allowed: pairing consume requires a signed POST body"},
        {"GET", "/android/pair?c=1", 405, "method_not_allowed: pairing consume requires a signed POST body"},
        {"PUT", "/pairing/consume", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"GET", "/v1/continuity/pairing/consume", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"POST", "/v1/continuity/pairing/consume/", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"POST", "/v1/continuity/pairing/bootstrap", 403,
         "local_owner_required: pairing sessions can only be created and displayed from the TALIX OS desktop"},
        {"GET", "/v1/continuity/pairing/bootstrap", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"GET", "/v1/continuity/sync/push", 405, "method_not_allowed: continuity sync v1 routes require POST"},
        {"PUT", "/v1/continuity/sync/pull", 405, "method_not_allowed: continuity sync v1 routes require POST"},
        {"get", "/v1/continuity/sync/ack", 405, "method_not_allowed: continuity sync v1 routes require POST"},
        {"GET", "/v1/continuity/dispatch/pull", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        {"POST", "/v1/continuity/sync/push/", 404, R"({"error":"Unknown Ondova continuity route.","ok":false})"},
        // A form posted by a web page to a state-changing sync route.
        {"POST", "/v1/continuity/sync/push", 400,
         "unsupported_content_type: continuity sync requests require an application/json body"},
        {"POST", "/v1/continuity/sync/ack?x=1", 400,
         "unsupported_content_type: continuity sync requests require an application/json body"},
    };
    const OndovaPairingServerInfo server;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HttpRequest request{c.method, c.target, {{"content-type", "application/x-www-form-urlencoded"}}, "a=b"};
        const auto routed = route_ondova_http_request(server, std::move(request));
        const RouteReply reply = routed ? *routed : continuity_error_reply(routed.error());
        EXPECT_EQ(reply.status, c.status);
        if (routed && c.status != 204) {
            EXPECT_EQ(*json::write_compact(reply.value), c.error);
        } else if (!routed) {
            EXPECT_EQ(routed.error(), c.error);
        }
    }
}

TEST(ContinuityRouteTable, ConsumeBodiesAreJsonOrFormFields) {
    const struct {
        std::string body;
        std::optional<json::Value> value;
        const char* error;
    } cases[] = {
        {"", json::Value::object(), nullptr},
        {"[1]", json::Value::array({1}), nullptr},
        {"a=1&b=x+y&a=2", json::Value{{"a", "2"}, {"b", "x y"}}, nullptr},
        {"plain text", std::nullopt, "invalid_pairing_request: expected JSON or form fields"},
        {"c=\xff\xfe", std::nullopt, "invalid_pairing_request: body must be UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto body = pairing_consume_body(c.body);
        ASSERT_EQ(body.has_value(), c.value.has_value());
        if (body) {
            EXPECT_EQ(*body, *c.value);
        } else {
            EXPECT_EQ(body.error(), c.error);
        }
    }
}

TEST(ContinuityRequestHelpers, SignedHeadersIdsDevicesAndFileNames) {
    const HeaderMap headers{{"x-corvantis-key-id", "  key.1 "}, {"x-corvantis-signature", " \t"}};
    EXPECT_EQ(signed_continuity_header(headers, "x-corvantis-key-id"), "key.1");
    for (const char* name : {"x-corvantis-signature", "x-corvantis-session-id"}) {
        SCOPED_TRACE(name);
        const auto missing = signed_continuity_header(headers, name);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(), std::string("invalid_request_signature: missing ") + name);
    }

    const struct {
        std::string id;
        bool valid;
    } ids[] = {{"a-1", true}, {"dev.x:y_z9", true}, {"ab", false}, {"A12", false}, {"1ab", false},
               {"ab c", false}, {"abÉ", false}, {"a" + std::string(127, 'b'), true}, {"a" + std::string(128, 'b'), false}};
    for (const auto& c : ids) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(continuity_header_id_is_valid(c.id), c.valid);
    }

    const struct {
        const char* body;
        std::optional<std::string> device;
    } devices[] = {
        {R"({"sourceDeviceId":" phone.1 ","deviceId":"phone.2"})", "phone.1"},
        {R"({"sourceDeviceId":"  ","deviceId":" phone.2"})", "phone.2"},
        {R"({"sourceDeviceId":7,"deviceId":"phone.2"})", "phone.2"},
        {R"({"deviceId":""})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : devices) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(continuity_peer_device_id(c.body), c.device);
    }

    const struct {
        std::string name;
        std::string safe;
    } names[] = {
        {"../../etc/", "etc"},
        {"..", "Transferred file"},
        {"\x07", "Transferred file"},
        {"", "Transferred file"},
        {"C:\\Users\\me\\report.pdf", "report.pdf"},
        {"a/./", "a"},
        {"tab\there\x7f\xc2\x85.txt", "tabhere.txt"},
        {"  \x01 ", "Transferred file"},
        {std::string(170, 'n'), std::string(160, 'n')},
        {std::string(170, '\x01') + "é", "é"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(continuity_safe_file_name(c.name), c.safe);
    }

    EXPECT_EQ(credential_key_form("API-Key"), "apikey");
    EXPECT_EQ(credential_key_form("api_key"), "apikey");
    EXPECT_EQ(credential_key_form("Ünï-Token2"), "ntoken2");
}

}  // namespace http_request_test
}  // namespace talix::ondova::listener
