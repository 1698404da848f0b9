#include "ondova/listener/http_connection.h"

#include <optional>

#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "ondova/listener/routes.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace {

// The installation identity when its row and key are both readable.
std::optional<identity::OndovaInstallationIdentity> readable_identity() {
    auto root = workspace::workspace_root();
    if (!root) return std::nullopt;
    auto database = workspace::open_database(*root);
    if (!database) return std::nullopt;
    auto loaded = identity::load_ondova_installation_identity(*database);
    if (!loaded || !*loaded) return std::nullopt;
    // /health is asked many times a second; the key check is remembered
    // until the identity or this process's signing-key entries change.
    identity::OsOndovaSigningKeyStore store;
    if (!identity::validate_identity_key_remembered(**loaded, store)) return std::nullopt;
    return std::move(**loaded);
}

}  // namespace

HealthReply ondova_http_health_payload(const OndovaPairingServerInfo& record) {
    const auto identity = readable_identity();
    const bool continuity_ready = !record.transports.empty();
    const bool ready = identity.has_value() && continuity_ready;
    HealthReply health;
    health.status = ready ? 200 : 503;
    health.body = json::Value::object();
    health.body["ok"] = ready;
    health.body["service"] = HEALTH_SERVICE;
    health.body["protocolId"] = HEALTH_PROTOCOL_ID;
    health.body["identityReady"] = identity.has_value();
    health.body["deviceId"] = identity ? json::Value(identity->device_id) : json::Value(nullptr);
    health.body["installationId"] = identity ? json::Value(identity->installation_id) : json::Value(nullptr);
    health.body["phoneReady"] = ready;
    health.body["continuityV1Ready"] = continuity_ready;
    return health;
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
