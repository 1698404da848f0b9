// The pairing bootstrap as a record (one row of ondova_pairing_bootstraps)
// and the session the interface shows for it: the setup code, the QR's
// compact bootstrap object, the deep link and the documents the phone needs.
// The session carries the clear setup code and is never logged. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/identity.h"
#include "ondova/identity/documents.h"
#include "ondova/listener/server_info.h"

namespace talix::storage {
class Statement;
}

namespace talix::ondova::pairing {

inline constexpr std::string_view PAIRING_PROTOCOL_ID = "corvantis.continuity.pairing.v1";
inline constexpr std::string_view PAIRING_DEEP_LINK_BASE = "ondova://pair/talix";

struct OndovaPairingSessionRecord {
    std::string owner_account_ref;
    std::string id;
    std::string status;
    std::string setup_code_hash;
    std::string server_url;
    std::vector<identity::OndovaAdvertisedTransport> transports;
    listener::OndovaSyncRoutes routes;
    std::string expires_at;
    std::string created_at;
    std::string updated_at;
};

// The columns every query of bootstraps selects, in this order.
inline constexpr std::string_view BOOTSTRAP_COLUMNS =
    "id, status, setup_code_hash, server_url, transports_json, routes_json, expires_at, created_at, updated_at, "
    "owner_account_ref";

// A row selected with BOOTSTRAP_COLUMNS. A NULL column fails; unreadable
// transports give an empty list and unreadable routes the default routes.
[[nodiscard]] Result<OndovaPairingSessionRecord> pairing_session_record_from_row(const storage::Statement& row);

// The session JSON: the 30 members in their fixed order.
[[nodiscard]] json::Ordered pairing_session_from_parts(const OndovaPairingSessionRecord& record,
                                                       std::string_view setup_code,
                                                       const identity::OndovaInstallationIdentity& identity,
                                                       const listener::OndovaPairingServerInfo& server,
                                                       std::int64_t expires_at_epoch_ms);

// {"messageType","protocolId","setupCode","version"} in that order.
[[nodiscard]] json::Ordered compact_bootstrap(std::string_view setup_code);

// "ondova://pair/talix?protocolId=...&version=1&messageType=bootstrap&u=...&c=..."
[[nodiscard]] std::string pairing_deep_link(std::string_view server_url, std::string_view setup_code);

// Milliseconds since the epoch of an RFC 3339 text with any offset; 0 when
// the text does not parse.
[[nodiscard]] std::int64_t ondova_expires_at_epoch_ms(std::string_view text);

}  // namespace talix::ondova::pairing
