// The paired phone's signed continuity sync routes: push its events, pull
// the desktop's in pages, acknowledge a pulled page and pull the pending
// message dispatches. Each request runs under the account transition lock
// on its own database connection: the trusted-device verifier checks it
// once, artifact streams are screened, the ledger does the work, accepted
// events go on to the desktop's domain modules, and the phone link's last
// peer error is recorded or cleared. A push is applied in stages that commit
// one after the other (ledger, domains, artifacts); a repeat of the push
// with the same Idempotency-Key is answered from the ledger's receipt and
// runs the (idempotent) domain stages again, which heals a push whose
// process stopped between the stages. Runs on the connection's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/records.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::listener {

inline constexpr std::string_view SYNC_PUSH_PATH = "/v1/continuity/sync/push";
inline constexpr std::string_view SYNC_PULL_PATH = "/v1/continuity/sync/pull";
inline constexpr std::string_view SYNC_ACK_PATH = "/v1/continuity/sync/ack";
inline constexpr std::string_view DISPATCH_PULL_PATH = "/v1/continuity/dispatch/pull";
inline constexpr std::string_view PROFILE_PREFERENCES_PATH = "/v1/continuity/profile-preferences";
inline constexpr std::string_view SYNC_CONTENT_TYPE_REQUIRED =
    "unsupported_content_type: continuity sync requests require an application/json body";

// Whether the Content-Type header names application/json (parameters
// allowed, media type in any letter case).
[[nodiscard]] bool is_json_content_type(const HeaderMap& headers);

// A push read from request body bytes as the push route reads it: one JSON
// document, repeated members keeping their last value, integers past 64
// bits as the doubles the peers hash.
[[nodiscard]] Result<ledger::ContinuityPush> read_continuity_push_body(std::string_view body);

// The entry the route table calls for POST on a sync path. The phone link's
// peer error is recorded only for a request whose signature verified: an
// unsigned or forged request from any local program or web page changes no
// state.
[[nodiscard]] Result<RouteReply> route_ondova_continuity_sync_request(const HttpRequest& request,
                                                                      std::string_view path);

// The routes themselves, under the captured authority. `verified`, when
// given, is set once the request's signature and session have been checked.
[[nodiscard]] Result<RouteReply> route_ondova_continuity_sync_request_for_authority_inner(
    storage::Connection& db, const HttpRequest& request, std::string_view path, std::string_view responder_device_id,
    const accounts::authority::ActiveAccountAuthority& authority, bool* verified = nullptr);

// The record as a JSON object with protocolId, version and messageType
// ("pullResponse", "pushReceipt") set.
[[nodiscard]] Result<json::Value> continuity_protocol_response(const ledger::ContinuityPullPage& page);
[[nodiscard]] Result<json::Value> continuity_protocol_response(const ledger::ContinuityAppendReceipt& receipt);

// What a route's outcome does to the phone link's last peer error.
struct PeerErrorUpdate {
    enum class Kind { record, clear, keep };
    Kind kind = Kind::clear;
    std::string text;  // for record
};
[[nodiscard]] PeerErrorUpdate continuity_peer_error_update(const Result<RouteReply>& outcome);

}  // namespace talix::ondova::listener
