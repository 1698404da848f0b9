#include "ondova/listener/http_connection.h"

#include <optional>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "dispatcher/record_codec.h"
#include "ondova/identity.h"
#include "ondova/identity/documents.h"
#include "ondova/identity_key_store.h"
#include "ondova/link_summary/sync_summary.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "ondova/listener/routes.h"
#include "ondova/listener/server_info.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace {

json::Value transports_json(const OndovaPairingServerInfo& record) {
    json::Value transports = json::Value::array();
    for (const auto& transport : record.transports)
        transports.push_back({{"baseUrl", transport.base_url},
                              {"kind", transport.kind},
                              {"priority", transport.priority},
                              {"tlsRequired", transport.tls_required}});
    return transports;
}

}  // namespace

Result<json::Value> ondova_pairing_discovery_payload(const OndovaPairingServerInfo& record) {
    if (!record.phone_ready || record.transports.empty())
        return fail(record.repair.value_or(std::string(DISCOVERY_TRANSPORT_REQUIRED)));
    const auto root = TRY(workspace::workspace_root());
    auto database = TRY(workspace::open_database(root));
    identity::OsOndovaSigningKeyStore store;
    const auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(database, store));
    auto stream_ids = TRY(communications::ondova_continuity_stream_ids(database, installation.device_id));
    const auto account = TRY(accounts::authority::current(database));
    json::Value body = json::Value::object();
    body["accountRef"] = account ? json::Value(account->owner_account_ref) : json::Value(nullptr);
    body["advertisedAt"] = now_rfc3339();
    body["device"] = dispatcher::to_plain(identity::ondova_desktop_device_identity(installation));
    body["endpoints"] = dispatcher::to_plain(identity::ondova_continuity_endpoints());
    body["messageType"] = "discovery";
    body["protocolId"] = HEALTH_PROTOCOL_ID;
    body["runtime"] = dispatcher::to_plain(identity::ondova_desktop_runtime_identity(installation));
    body["serviceId"] = installation.service_id;
    body["streamIds"] = std::move(stream_ids);
    body["supportedProtocols"] = {HEALTH_PROTOCOL_ID, SYNC_PROTOCOL_ID};
    body["transports"] = transports_json(record);
    body["version"] = 1;
    return body;
}

Result<HealthReply> ondova_http_health_payload(const OndovaPairingServerInfo& record) {
    const auto root = TRY(workspace::workspace_root());
    auto database = TRY(workspace::open_database(root));
    // Loaded, or created on first use; /health is asked many times a second,
    // so the key check is remembered until the identity or this process's
    // signing-key entries change. A failure is reported in the document.
    identity::OsOndovaSigningKeyStore store;
    const auto identity = identity::ensure_checked_ondova_installation_identity(database, store);
    const bool continuity_ready = !record.transports.empty();
    const bool ready = identity.has_value() && continuity_ready;
    HealthReply health;
    health.status = ready ? 200 : 503;
    health.body = json::Value::object();
    health.body["continuityV1Ready"] = continuity_ready;
    health.body["deviceId"] = identity ? json::Value(identity->device_id) : json::Value(nullptr);
    health.body["identityReady"] = identity.has_value();
    health.body["installationId"] = identity ? json::Value(identity->installation_id) : json::Value(nullptr);
    health.body["ok"] = ready;
    health.body["phoneReady"] = ready;
    health.body["primaryUrl"] =
        continuity_ready ? json::Value(record.transports.front().base_url) : json::Value(nullptr);
    health.body["protocolId"] = HEALTH_PROTOCOL_ID;
    health.body["repair"] = !identity ? identity.error() : record.repair.value_or("");
    health.body["service"] = HEALTH_SERVICE;
    health.body["status"] = ready ? "ready" : "repair_required";
    health.body["version"] = 1;
    return health;
}

json::Value ondova_http_contract_payload(const OndovaPairingServerInfo& record) {
    json::Value transports = transports_json(record);
    const OndovaSyncRoutes routes = ondova_default_sync_routes();
    return {{"contract", HEALTH_PROTOCOL_ID},
            {"contractVersion", 1},
            {"legacyDiscoveryContract", "ondova.companion.android_sync.v1"},
            {"ok", true},
            {"pairing",
             {{"bootstrapMode", "local-owner-tauri-only"},
              {"consumeEndpoint", "/v1/continuity/pairing/consume"},
              {"localOwnerSessionExposure", false},
              {"qrContract", HEALTH_PROTOCOL_ID}}},
            {"sync",
             {{"events", routes.events},
              {"eventsEndpoint", routes.events},
              {"importEndpoint", routes.sync_import},
              {"state", routes.sync_state},
              {"stateEndpoint", routes.sync_state},
              {"upsert", routes.upsert},
              {"upsertEndpoint", routes.upsert}}},
            {"transport",
             {{"advertisedBaseUrl", record.server_url},
              {"allUrls", record.all_urls},
              {"continuityV1Ready", !record.transports.empty()},
              {"emulatorUrl", record.emulator_url},
              {"lanUrls", record.lan_urls},
              {"localhostUrl", record.localhost_url},
              {"phoneReady", record.phone_ready},
              {"repair", record.repair ? json::Value(*record.repair) : json::Value(nullptr)},
              {"transports", std::move(transports)}}},
            {"version", 1}};
}

Result<void> handle_ondova_http_stream(UniqueFd connection, const OndovaPairingServerInfo& record) {
    auto request = read_http_request(connection.get());
    if (!request) return fail(request.error());
    return serve_ondova_http_request(std::move(connection), std::move(*request), record);
}

Result<void> serve_ondova_http_request(UniqueFd connection, HttpRequest request,
                                       const OndovaPairingServerInfo& record) {
    const auto routed = route_ondova_http_request(record, std::move(request));
    const RouteReply reply = routed ? *routed : continuity_error_reply(routed.error());
    return write_http_json(connection.get(), reply.status, reply.value);
}

}  // namespace talix::ondova::listener
