// A trusted phone revokes its own trust: a signed POST whose JSON body asks
// for self-revocation ("state" "revoked" or "action" "selfRevoke"). The
// device revoked is the one whose signature the request carries, never one
// the body names. The revocation commits under the account transition lock;
// its aftermath (doorbell rings, stopped turns) runs after the lock is
// released, then the interface hears "ondova://pairing-revoked".
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::listener {

inline constexpr std::string_view TRUST_PATH = "/v1/continuity/pairing/trust";
inline constexpr std::string_view TRUST_CONTENT_TYPE_REQUIRED =
    "unsupported_content_type: continuity trust requests require an application/json body";

// Authenticates the signed request for "pairing.trust" (repeats refused) and
// revokes the device that signed it; the revocation's JSON value.
[[nodiscard]] Result<json::Value> revoke_ondova_http_trusted_device_with_store(storage::Connection& db,
                                                                               const HeaderMap& headers,
                                                                               std::string_view path,
                                                                               const json::Value& body);

// The entry the route table calls for POST on the trust path.
[[nodiscard]] Result<RouteReply> route_ondova_trust_request(const HttpRequest& request);

}  // namespace talix::ondova::listener
