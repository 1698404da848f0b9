// The record of how the continuity listener can be reached
// (OndovaPairingServerInfo), its public JSON form for the interface and the
// phone-link replies, and the legacy sync routes pairing sessions advertise.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ondova/identity/documents.h"

namespace talix::ondova::listener {

struct OndovaPairingServerInfo {
    std::uint16_t port = 0;
    std::string bind_host;   // standard text form: "127.0.0.1", "::1"
    std::string server_url;  // best transport that passed the final proof; empty when none did
    std::string localhost_url;
    std::string emulator_url;
    std::vector<std::string> lan_urls;  // zero or one entry
    std::vector<std::string> all_urls;
    std::vector<identity::OndovaAdvertisedTransport> transports;  // rank order
    bool phone_ready = false;
    std::optional<std::string> repair;  // what still blocks pairing; none when nothing does

    friend bool operator==(const OndovaPairingServerInfo&, const OndovaPairingServerInfo&) = default;
};

// The form returned to the interface: the same fields and values.
struct OndovaPairingServerPublic : OndovaPairingServerInfo {};

// Members in the order port, bindHost, serverUrl, localhostUrl, emulatorUrl,
// lanUrls, allUrls, transports, phoneReady, repair (null when none).
void to_json(json::Ordered& out, const OndovaPairingServerPublic& server);

[[nodiscard]] OndovaPairingServerPublic ondova_server_public(const OndovaPairingServerInfo& info);

struct OndovaSyncRoutes {
    std::string contract;
    std::string pair;
    std::string sync_import;
    std::string sync_state;
    std::string events;
    std::string upsert;
};
void to_json(json::Ordered& out, const OndovaSyncRoutes& routes);

[[nodiscard]] OndovaSyncRoutes ondova_default_sync_routes();

}  // namespace talix::ondova::listener
