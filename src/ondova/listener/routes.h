// The continuity listener's route table: a request is answered by the row
// whose method and path match exactly (a few families by path prefix, an
// exact path always before a prefix), a listed path with another method by
// that row's method error, and anything else by the unknown-route 404.
// Before any of that, a request from a web page (an Origin header) gets 403
// and one whose Host names another server 421 (request_origin.h), with
// nothing recorded. OPTIONS on any path is then answered at once with 204.
// Routes authenticate inside themselves; the dispatcher only chooses.
#pragma once

#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

inline constexpr std::string_view UNKNOWN_ROUTE = "Unknown Ondova continuity route.";

// The route's reply, or its error text for the error reply.
[[nodiscard]] Result<RouteReply> route_ondova_http_request(const OndovaPairingServerInfo& server,
                                                           HttpRequest request);

// The body a pairing consume reads: JSON as parsed, form fields as string
// members, an empty body as an empty object.
[[nodiscard]] Result<json::Value> pairing_consume_body(std::string_view body);

}  // namespace talix::ondova::listener
