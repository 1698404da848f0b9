// Fuzzes the continuity listener's dispatcher as a connection meets it: the
// bytes are what a peer sends, read by the listener's reader in reads of
// 4096 bytes up to the peer's close, answered through the route table and
// written as the listener writes a reply. The workspace root names a folder
// under a file, so every route that would open the database fails at once
// and nothing outside the process is touched.
// Properties: a request with an Origin header is 403 and one whose Host
// names another server 421, before any route; otherwise OPTIONS is 204
// whatever the path; a path no row lists is the
// unknown-route 404, and a 404 under the runtime agents' base path is that
// family's own unknown sub-route; a method error is 405 and only for a listed path; an error reply carries the status its
// code selects, one of the status table's, and the code before the first
// colon; every reply is one status line with its reason phrase, the fixed
// header block with the body's exact Content-Length and no
// Access-Control-Allow-Origin, then an empty body (204) or compact JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "ondova/listener/request_origin.h"
#include "ondova/listener/routes.h"
#include "ondova/listener/sync_routes.h"
#include "runtime_agents/routes/handler.h"

namespace {

using namespace talix::ondova::listener;

// Every path the route table lists exactly, and the prefixes it lists.
constexpr std::string_view LISTED_EXACT[] = {"/health",
                                             "/android/sync-contract",
                                             "/.well-known/corvantis-continuity",
                                             "/android/sync/state",
                                             "/android/sync/events",
                                             "/android/sync/upsert",
                                             "/android/sync/import",
                                             "/v1/continuity/pairing/consume",
                                             "/pairing/consume",
                                             "/android/pair",
                                             "/v1/continuity/pairing/bootstrap",
                                             "/v1/continuity/pairing/trust",
                                             "/v1/continuity/pairing/renew",
                                             SYNC_PUSH_PATH,
                                             SYNC_PULL_PATH,
                                             SYNC_ACK_PATH,
                                             DISPATCH_PULL_PATH,
                                             PROFILE_PREFERENCES_PATH,
                                             "/v1/continuity/sync/blob/manifest",
                                             "/v1/node/context",
                                             "/v1/node/card",
                                             "/v1/node/health",
                                             "/v1/brain/read",
                                             "/v1/brain/search",
                                             "/v1/brain/status",
                                             "/v1/brain/contribute",
                                             "/v1/projects",
                                             "/v1/knowledge/import",
                                             "/v1/journal",
                                             "/v1/sessions/list",
                                             "/v1/sessions/search",
                                             "/v1/sessions/read",
                                             "/v1/sessions/sources"};
constexpr std::string_view LISTED_PREFIX[] = {"/v1/continuity/sync/blob/", "/v1/continuity/asset/avatar/",
                                              "/v1/skills", "/v1/rules", "/v1/continuity/runtime-agents/"};

bool is_listed(std::string_view path) {
    for (const std::string_view listed : LISTED_EXACT)
        if (path == listed) return true;
    for (const std::string_view prefix : LISTED_PREFIX)
        if (path.starts_with(prefix)) return true;
    return false;
}

bool is_table_status(std::uint16_t status) {
    for (const std::uint16_t known : {400, 401, 403, 404, 405, 409, 410, 421, 422, 429, 500, 503})
        if (status == known) return true;
    return false;
}

void check_unknown_route(const talix::Result<RouteReply>& routed) {
    talix::fuzz::check(routed.has_value() && routed->status == 404, "an unlisted path is the unknown route");
    talix::fuzz::check(routed->value == talix::json::Value{{"error", std::string(UNKNOWN_ROUTE)}, {"ok", false}},
                       "the unknown route's own body");
}

// The runtime agents' routes answer a sub-route they do not have in their
// own error form, before anything is read or opened.
void check_unknown_runtime_agents_route(const RouteReply& reply) {
    const talix::json::Value unknown = {
        {"error", {{"code", "invalid_request"}, {"message", "Unknown runtime agents route."}}}};
    talix::fuzz::check(reply.value == unknown, "the runtime agents' unknown sub-route body");
}

// The reply as the connection writes it.
void check_wire(const RouteReply& reply) {
    using talix::fuzz::check;
    const auto written = http_json_reply(reply.status, reply.value);
    check(written.has_value(), "every reply can be written");
    const std::string status_line =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(http_reason_phrase(reply.status)) + "\r\n";
    check(written->starts_with(status_line), "one status line with its reason phrase");
    const std::size_t head_end = written->find("\r\n\r\n");
    check(head_end != std::string::npos, "a head ended by an empty line");
    const std::string head = written->substr(0, head_end + 2);
    const std::string body = written->substr(head_end + 4);
    check(head.find("Access-Control-Allow-Origin") == std::string::npos, "no web page may read a reply");
    check(head.ends_with("\r\nConnection: close\r\n"), "the connection always closes");
    check(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos,
          "Content-Length is the body's length");
    if (reply.status == 204) {
        check(body.empty(), "204 has no body");
        return;
    }
    const auto parsed = talix::json::parse_strict(body);
    check(parsed.has_value(), "the body is JSON");
    const auto again = talix::json::write_compact(*parsed);
    check(again.has_value() && *again == body, "the body is compact JSON");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // No database can be opened or created below a file.
    ::setenv("TALIX_OS_WORKSPACE_ROOT", "/dev/null/talix-fuzz-workspace", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talix::fuzz::check;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    HttpRequestReader reader;
    auto state = HttpRequestReader::State::need_more;
    for (std::size_t at = 0; at < bytes.size() && state == HttpRequestReader::State::need_more;
         at += REQUEST_READ_CHUNK)
        state = reader.feed(bytes.substr(at, REQUEST_READ_CHUNK));
    // Refused before any route runs: nothing is answered.
    if (state == HttpRequestReader::State::too_large || !reader.head_found()) return 0;
    auto request = reader.request();
    if (!request) return 0;

    const std::string method = request->method;
    const std::string path = split_http_path_query(request->path).path;
    const OndovaPairingServerInfo server;
    const auto screened = screen_continuity_request_origin(server, request->headers);
    const auto routed = route_ondova_http_request(server, std::move(*request));
    const RouteReply reply = routed ? *routed : continuity_error_reply(routed.error());

    if (!screened) {
        check(!routed && routed.error() == screened.error(), "web pages and foreign hosts are refused before routes");
        check(reply.status == 403 || reply.status == 421, "403 for an Origin, 421 for a foreign Host");
    } else if (method == "OPTIONS") {
        check(routed.has_value() && reply.status == 204, "OPTIONS is answered 204 on any path");
    } else if (!is_listed(path)) {
        check_unknown_route(routed);
    } else if (routed && reply.status == 404) {
        if (path.starts_with(talix::runtime_agents::routes::BASE_PATH))
            check_unknown_runtime_agents_route(reply);
        else
            check_unknown_route(routed);
    }
    if (!routed) {
        const std::string& error = routed.error();
        check(reply.status == continuity_error_status(error), "an error's status is the one its code selects");
        check(is_table_status(reply.status), "an error's status is one of the table's");
        check(reply.value["code"] == error.substr(0, error.find(':')), "the code before the first colon");
        check(reply.value["error"] == error && reply.value["ok"] == false, "the whole error, never ok");
        if (error.starts_with("method_not_allowed"))
            check(is_listed(path) && path != "/health", "a method error only for a listed path");
    }
    check_wire(reply);
    return 0;
}
