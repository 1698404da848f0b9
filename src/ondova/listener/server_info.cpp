#include "ondova/listener/server_info.h"

namespace talix::ondova::listener {

void to_json(json::Ordered& out, const OndovaPairingServerPublic& server) {
    json::Ordered transports = json::Ordered::array();
    for (const auto& transport : server.transports) {
        transports.push_back(json::Ordered{{"kind", transport.kind},
                                           {"priority", transport.priority},
                                           {"baseUrl", transport.base_url},
                                           {"tlsRequired", transport.tls_required}});
    }
    out = json::Ordered::object();
    out["port"] = server.port;
    out["bindHost"] = server.bind_host;
    out["serverUrl"] = server.server_url;
    out["localhostUrl"] = server.localhost_url;
    out["emulatorUrl"] = server.emulator_url;
    out["lanUrls"] = server.lan_urls;
    out["allUrls"] = server.all_urls;
    out["transports"] = std::move(transports);
    out["phoneReady"] = server.phone_ready;
    out["repair"] = server.repair ? json::Ordered(*server.repair) : json::Ordered(nullptr);
}

OndovaPairingServerPublic ondova_server_public(const OndovaPairingServerInfo& info) {
    OndovaPairingServerPublic server;
    static_cast<OndovaPairingServerInfo&>(server) = info;
    return server;
}

void to_json(json::Ordered& out, const OndovaSyncRoutes& routes) {
    out = json::Ordered::object();
    out["contract"] = routes.contract;
    out["pair"] = routes.pair;
    out["syncImport"] = routes.sync_import;
    out["syncState"] = routes.sync_state;
    out["events"] = routes.events;
    out["upsert"] = routes.upsert;
}

OndovaSyncRoutes ondova_default_sync_routes() {
    return {"/android/sync-contract", "/v1/continuity/pairing/consume", "/android/sync/upsert",
            "/android/sync/state",    "/android/sync/events",           "/android/sync/upsert"};
}

}  // namespace talix::ondova::listener
