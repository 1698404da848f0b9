#include "ondova/listener/routes.h"

#include <span>
#include <vector>

#include "base/secret.h"
#include "base/unicode.h"
#include "common/form_urlencoded.h"
#include "ondova/listener/android_sync_routes.h"
#include "ondova/listener/avatar_routes.h"
#include "ondova/listener/blob_routes.h"
#include "ondova/listener/http_connection.h"
#include "ondova/listener/node/brain_routes.h"
#include "ondova/listener/node/catalog_errors.h"
#include "ondova/listener/node/catalog_routes.h"
#include "ondova/listener/node/journal_routes.h"
#include "ondova/listener/node/knowledge_routes.h"
#include "ondova/listener/node/node_routes.h"
#include "ondova/listener/node/project_routes.h"
#include "ondova/listener/node/sessions_routes.h"
#include "ondova/listener/request_origin.h"
#include "ondova/listener/sync_routes.h"
#include "ondova/listener/trust_route.h"
#include "ondova/pairing/consume.h"
#include "runtime_agents/routes/handler.h"

namespace talix::ondova::listener {

namespace {

struct RouteContext {
    const OndovaPairingServerInfo& server;
    HttpRequest& request;
    const PathAndQuery& target;
};

using RouteHandler = Result<RouteReply> (*)(const RouteContext&);

enum class Match { exact, prefix };

struct RouteRow {
    std::string_view path;
    Match match;
    std::string_view method;
    RouteHandler handler;
    // The error text for a listed path asked with another method; empty
    // for the unknown-route answer.
    std::string_view other_method;
    // When set, the one other method that gets that error; the rest get
    // the unknown-route answer.
    std::string_view only_for = {};
};

Result<RouteReply> health_route(const RouteContext& context) {
    HealthReply health = TRY(ondova_http_health_payload(context.server));
    return RouteReply{static_cast<std::uint16_t>(health.status), std::move(health.body)};
}

Result<RouteReply> discovery_route(const RouteContext& context) {
    return RouteReply{200, TRY(ondova_pairing_discovery_payload(context.server))};
}

Result<RouteReply> android_sync_state_route(const RouteContext& context) {
    return RouteReply{200, TRY(read_ondova_http_sync_state(context.request.headers))};
}

Result<RouteReply> android_sync_events_route(const RouteContext& context) {
    return RouteReply{200, TRY(read_ondova_http_sync_events(context.request.headers))};
}

Result<RouteReply> android_sync_payload_route(const RouteContext& context) {
    const json::Value body = TRY(json_body(context.request.body));
    return RouteReply{202, TRY(receive_ondova_sync_payload(context.request.headers, body))};
}

Result<RouteReply> trust_route(const RouteContext& context) {
    return route_ondova_trust_request(context.request);
}

Result<RouteReply> contract_route(const RouteContext& context) {
    return RouteReply{200, ondova_http_contract_payload(context.server)};
}

Result<RouteReply> consume_route(const RouteContext& context) {
    auto body = pairing_consume_body(context.request.body);
    secure_wipe(context.request.body);
    // A body that does not even parse proves nothing about its sender, so
    // it leaves the phone link's peer error alone.
    if (!body) return fail(body.error());
    auto consumed = pairing::consume_ondova_pairing(context.server, context.target.query, *body);
    if (!consumed) return fail(consumed.error());
    return RouteReply{200, std::move(*consumed)};
}

Result<RouteReply> bootstrap_route(const RouteContext&) {
    return fail("local_owner_required: pairing sessions can only be created and displayed from the TALIX OS desktop");
}

Result<RouteReply> sync_route(const RouteContext& context) {
    return route_ondova_continuity_sync_request(context.request, context.target.path);
}

Result<RouteReply> blob_route(const RouteContext& context) {
    return route_ondova_continuity_blob_request(context.request, context.target.path);
}

Result<RouteReply> avatar_route(const RouteContext& context) {
    return route_ondova_continuity_avatar_asset_request(context.request, context.target.path);
}

Result<RouteReply> runtime_agents_route(const RouteContext& context) {
    return runtime_agents::routes::handle(context.request, context.target.path);
}

Result<RouteReply> brain_read_route(const RouteContext& context) {
    return node::route_brain_read_request(context.server.bind_host, context.request);
}

Result<RouteReply> brain_search_route(const RouteContext& context) {
    return node::route_brain_search_request(context.server.bind_host, context.request);
}

Result<RouteReply> brain_status_route(const RouteContext& context) {
    return node::route_brain_status_request(context.server.bind_host, context.request.headers);
}

Result<RouteReply> brain_contribute_route(const RouteContext& context) {
    return node::route_brain_contribute_request(context.server.bind_host, context.request);
}

Result<RouteReply> node_context_route(const RouteContext& context) {
    return node::route_node_context_request(context.request);
}

Result<RouteReply> node_card_route(const RouteContext& context) {
    return node::route_node_card_request(context.request.headers, context.target.query);
}

Result<RouteReply> sessions_route(const RouteContext& context) {
    return node::route_sessions_request(context.server.bind_host, context.request, context.target.path);
}

Result<RouteReply> journal_route(const RouteContext& context) {
    return node::route_journal_request(context.server.bind_host, context.request);
}

Result<RouteReply> project_list_route(const RouteContext& context) {
    return node::route_project_list_request(context.server.bind_host, context.request.headers);
}

Result<RouteReply> project_create_route(const RouteContext& context) {
    return node::route_project_create_request(context.server.bind_host, context.request);
}

// Every catalog failure leaves in the catalog's fixed vocabulary.
Result<RouteReply> catalog_route(const RouteContext& context) {
    auto reply = node::route_catalog_request(context.server.bind_host, context.request, context.request.method,
                                             context.target.path);
    if (!reply) return fail(node::reshape_catalog_error(reply.error()));
    return reply;
}

Result<RouteReply> knowledge_import_route(const RouteContext& context) {
    return node::route_knowledge_import_request(context.server.bind_host, context.request);
}

Result<RouteReply> node_health_route(const RouteContext& context) {
    return node::route_node_health_request(context.request.headers);
}

constexpr std::string_view NODE_METHOD = "method_not_allowed: TALIX Node route method is not allowed";
constexpr std::string_view BRAIN_STATUS_GET = "method_not_allowed: paired brain status requires GET";
constexpr std::string_view BRAIN_POST = "method_not_allowed: paired brain search and read require POST";
constexpr std::string_view BRAIN_CONTRIBUTE_POST = "method_not_allowed: paired brain contribute requires POST";

constexpr std::string_view PROJECTS_METHOD =
    "method_not_allowed: projects are listed with GET and created with POST";
// What the catalog route answers, reshaped, for a method it does not serve.
constexpr std::string_view CATALOG_METHOD = "method_not_allowed: catalog route or method is unsupported";
constexpr std::string_view KNOWLEDGE_IMPORT_POST = "method_not_allowed: knowledge import requires POST";
constexpr std::string_view JOURNAL_POST = "method_not_allowed: a session journal entry requires POST";

constexpr std::string_view CONSUME_GET = "method_not_allowed: pairing consume requires a signed POST body";
constexpr std::string_view SYNC_POST_ONLY = "method_not_allowed: continuity sync v1 routes require POST";
constexpr std::string_view BLOB_MANIFEST_POST = "method_not_allowed: continuity blob manifest route requires POST";
constexpr std::string_view AVATAR_POST = "method_not_allowed: continuity avatar asset route requires POST";
constexpr std::string_view BLOB_CHUNK_PUT = "method_not_allowed: continuity blob chunk route requires PUT";

// Exact rows are tried before prefix rows, whatever their place here.
constexpr RouteRow ROUTES[] = {
    {"/health", Match::exact, "GET", health_route, {}},
    {DISCOVERY_PATH, Match::exact, "GET", discovery_route, {}},
    {"/android/sync-contract", Match::exact, "GET", contract_route, {}},
    {ANDROID_SYNC_STATE_PATH, Match::exact, "GET", android_sync_state_route, {}},
    {ANDROID_SYNC_STATE_PATH, Match::exact, "POST", android_sync_payload_route, {}},
    {ANDROID_SYNC_UPSERT_PATH, Match::exact, "POST", android_sync_payload_route, {}},
    {ANDROID_SYNC_IMPORT_PATH, Match::exact, "POST", android_sync_payload_route, {}},
    {ANDROID_SYNC_EVENTS_PATH, Match::exact, "GET", android_sync_events_route, {}},
    {"/v1/continuity/pairing/consume", Match::exact, "POST", consume_route, {}},
    {"/pairing/consume", Match::exact, "POST", consume_route, CONSUME_GET, "GET"},
    {"/android/pair", Match::exact, "POST", consume_route, CONSUME_GET, "GET"},
    {"/v1/continuity/pairing/bootstrap", Match::exact, "POST", bootstrap_route, {}},
    {TRUST_PATH, Match::exact, "POST", trust_route, {}},
    {SYNC_PUSH_PATH, Match::exact, "POST", sync_route, SYNC_POST_ONLY},
    {SYNC_PULL_PATH, Match::exact, "POST", sync_route, SYNC_POST_ONLY},
    {SYNC_ACK_PATH, Match::exact, "POST", sync_route, SYNC_POST_ONLY},
    {DISPATCH_PULL_PATH, Match::exact, "POST", sync_route, {}},
    {BLOB_MANIFEST_PATH, Match::exact, "POST", blob_route, BLOB_MANIFEST_POST},
    {BLOB_PATH_PREFIX, Match::prefix, "PUT", blob_route, BLOB_CHUNK_PUT},
    {AVATAR_PATH_PREFIX, Match::prefix, "POST", avatar_route, AVATAR_POST},
    {PROFILE_PREFERENCES_PATH, Match::exact, "POST", sync_route, {}},
    {node::NODE_CARD_PATH, Match::exact, "GET", node_card_route, NODE_METHOD},
    {node::NODE_HEALTH_PATH, Match::exact, "GET", node_health_route, NODE_METHOD},
    {node::NODE_CONTEXT_PATH, Match::exact, "POST", node_context_route, NODE_METHOD},
    {node::BRAIN_STATUS_PATH, Match::exact, "GET", brain_status_route, BRAIN_STATUS_GET},
    {node::BRAIN_SEARCH_PATH, Match::exact, "POST", brain_search_route, BRAIN_POST},
    {node::BRAIN_READ_PATH, Match::exact, "POST", brain_read_route, BRAIN_POST},
    {node::BRAIN_CONTRIBUTE_PATH, Match::exact, "POST", brain_contribute_route, BRAIN_CONTRIBUTE_POST},
    {node::PROJECTS_PATH, Match::exact, "GET", project_list_route, PROJECTS_METHOD},
    {node::PROJECTS_PATH, Match::exact, "POST", project_create_route, PROJECTS_METHOD},
    {node::KNOWLEDGE_IMPORT_PATH, Match::exact, "POST", knowledge_import_route, KNOWLEDGE_IMPORT_POST},
    {node::JOURNAL_PATH, Match::exact, "POST", journal_route, JOURNAL_POST},
    {node::SESSIONS_LIST_PATH, Match::exact, "POST", sessions_route, {}},
    {node::SESSIONS_SEARCH_PATH, Match::exact, "POST", sessions_route, {}},
    {node::SESSIONS_READ_PATH, Match::exact, "POST", sessions_route, {}},
    {node::SESSIONS_SOURCES_PATH, Match::exact, "GET", sessions_route, {}},
    {node::SESSIONS_SOURCES_PATH, Match::exact, "POST", sessions_route, {}},
    {runtime_agents::routes::PAIRING_RENEW_PATH, Match::exact, "POST", runtime_agents_route,
     runtime_agents::routes::METHOD_NOT_ALLOWED},
    {node::SKILLS_PREFIX, Match::prefix, "GET", catalog_route, CATALOG_METHOD},
    {node::SKILLS_PREFIX, Match::prefix, "POST", catalog_route, CATALOG_METHOD},
    {node::RULES_PREFIX, Match::prefix, "GET", catalog_route, CATALOG_METHOD},
    {node::RULES_PREFIX, Match::prefix, "POST", catalog_route, CATALOG_METHOD},
    {runtime_agents::routes::BASE_PATH, Match::prefix, "POST", runtime_agents_route,
     runtime_agents::routes::METHOD_NOT_ALLOWED},
};

bool path_matches(const RouteRow& row, std::string_view path) {
    return row.match == Match::exact ? path == row.path : path.starts_with(row.path);
}

// The rows of the first match kind that lists the path.
std::span<const RouteRow* const> rows_for(std::string_view path, std::vector<const RouteRow*>& found) {
    for (const Match kind : {Match::exact, Match::prefix}) {
        for (const RouteRow& row : ROUTES)
            if (row.match == kind && path_matches(row, path)) found.push_back(&row);
        if (!found.empty()) break;
    }
    return found;
}

RouteReply unknown_route() {
    json::Value body = json::Value::object();
    body["error"] = UNKNOWN_ROUTE;
    body["ok"] = false;
    return RouteReply{404, std::move(body)};
}

}  // namespace

Result<json::Value> pairing_consume_body(std::string_view body) {
    if (body.empty()) return json::Value::object();
    if (auto parsed = json::parse_strict(body)) return std::move(*parsed);
    if (!unicode::is_valid_utf8(body)) return fail("invalid_pairing_request: body must be UTF-8");
    if (body.find('=') == std::string_view::npos) return fail("invalid_pairing_request: expected JSON or form fields");
    json::Value fields = json::Value::object();
    for (auto& [name, value] : common::parse_form_urlencoded(body)) fields[lossy_utf8(name)] = lossy_utf8(value);
    return fields;
}

Result<RouteReply> route_ondova_http_request(const OndovaPairingServerInfo& server, HttpRequest request) {
    TRY(screen_continuity_request_origin(server, request.headers));
    if (request.method == "OPTIONS") return RouteReply{204, json::Value::object()};
    const PathAndQuery target = split_http_path_query(request.path);
    std::vector<const RouteRow*> found;
    const auto rows = rows_for(target.path, found);
    if (rows.empty()) return unknown_route();
    const RouteContext context{server, request, target};
    for (const RouteRow* row : rows)
        if (row->method == request.method) return row->handler(context);
    const RouteRow& row = *rows.front();
    if (row.other_method.empty() || (!row.only_for.empty() && row.only_for != request.method)) return unknown_route();
    return fail(std::string(row.other_method));
}

}  // namespace talix::ondova::listener
