// One connection of the continuity listener: reads one request (bounded in
// size and time), answers it through the route table with one JSON reply
// and closes. Runs on a serving thread of the listener (the intake reads the
// request there) or on a caller's thread for a blocking socket.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "ondova/listener/http_request.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

inline constexpr std::string_view HEALTH_SERVICE = "talix-continuity-pairing";
inline constexpr std::string_view HEALTH_PROTOCOL_ID = "corvantis.continuity.pairing.v1";
inline constexpr std::string_view SYNC_PROTOCOL_ID = "corvantis.continuity.sync.v1";
inline constexpr std::string_view DISCOVERY_PATH = "/.well-known/corvantis-continuity";
inline constexpr std::string_view DISCOVERY_TRANSPORT_REQUIRED =
    "transport_repair_required: no HTTPS continuity transport is available";

struct HealthReply {
    int status = 503;
    json::Value body;
};

// The /health reply for `record`: 200 with "ok" and "phoneReady" true
// exactly when the installation identity is loaded or created (its row and
// a matching key in the OS keyring) and the record lists a transport, else
// 503 with the identity's failure or the record's repair text in "repair".
// Fails only when the workspace or its database cannot be opened.
[[nodiscard]] Result<HealthReply> ondova_http_health_payload(const OndovaPairingServerInfo& record);

// The discovery document: protocols, transports, route templates, the
// signed-in account's stream ids and this desktop's device and runtime. A
// record that is not phone-ready or lists no transport is refused with its
// repair text (or DISCOVERY_TRANSPORT_REQUIRED) before anything is read.
[[nodiscard]] Result<json::Value> ondova_pairing_discovery_payload(const OndovaPairingServerInfo& record);

// The /android/sync-contract document for the earlier phone builds: the
// pairing and sync routes of both protocols and the record's transports.
[[nodiscard]] json::Value ondova_http_contract_payload(const OndovaPairingServerInfo& record);

// Answers one request already read from `connection` through the route
// table and closes the connection; the result is the writer's.
Result<void> serve_ondova_http_request(UniqueFd connection, HttpRequest request, const OndovaPairingServerInfo& record);

// Serves the connection and closes it. A request that cannot be read gets
// no reply; the error sentence is only for the logs.
Result<void> handle_ondova_http_stream(UniqueFd connection, const OndovaPairingServerInfo& record);

}  // namespace talix::ondova::listener
