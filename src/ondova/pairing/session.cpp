#include "ondova/pairing/session.h"

#include "common/form_urlencoded.h"
#include "common/rfc3339.h"
#include "dispatcher/record_codec.h"
#include "storage/sqlite.h"

namespace talix::ondova::pairing {

namespace {

json::Ordered transport_json(const identity::OndovaAdvertisedTransport& transport) {
    return dispatcher::to_ordered(transport);
}

// The stored routes object: six text members; anything else gives the
// default routes.
listener::OndovaSyncRoutes read_stored_routes(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return listener::ondova_default_sync_routes();
    listener::OndovaSyncRoutes routes;
    const std::pair<const char*, std::string*> members[] = {
        {"contract", &routes.contract},     {"pair", &routes.pair},     {"syncImport", &routes.sync_import},
        {"syncState", &routes.sync_state}, {"events", &routes.events}, {"upsert", &routes.upsert}};
    for (const auto& [name, target] : members) {
        const auto found = parsed->find(name);
        if (found == parsed->end() || !found->is_string()) return listener::ondova_default_sync_routes();
        *target = found->get<std::string>();
    }
    return routes;
}

}  // namespace

Result<OndovaPairingSessionRecord> pairing_session_record_from_row(const storage::Statement& row) {
    static constexpr const char* NAMES[] = {"id",          "status",     "setup_code_hash", "server_url",
                                            "transports_json", "routes_json", "expires_at", "created_at",
                                            "updated_at",  "owner_account_ref"};
    for (int column = 0; column < 10; ++column) {
        if (row.is_null(column))
            return fail(std::string("Invalid column type Null at index: ") + std::to_string(column) +
                        ", name: " + NAMES[column]);
    }
    OndovaPairingSessionRecord record;
    record.id = row.column_text(0);
    record.status = row.column_text(1);
    record.setup_code_hash = row.column_text(2);
    record.server_url = row.column_text(3);
    auto transports = identity::read_ondova_transport_list_text(row.column_text(4));
    if (transports) record.transports = std::move(*transports);
    record.routes = read_stored_routes(row.column_text(5));
    record.expires_at = row.column_text(6);
    record.created_at = row.column_text(7);
    record.updated_at = row.column_text(8);
    record.owner_account_ref = row.column_text(9);
    return record;
}

json::Ordered compact_bootstrap(std::string_view setup_code) {
    json::Ordered out = json::Ordered::object();
    out["messageType"] = "bootstrap";
    out["protocolId"] = PAIRING_PROTOCOL_ID;
    out["setupCode"] = setup_code;
    out["version"] = 1;
    return out;
}

std::string pairing_deep_link(std::string_view server_url, std::string_view setup_code) {
    const common::FormPairs pairs = {{"protocolId", std::string(PAIRING_PROTOCOL_ID)},
                                     {"version", "1"},
                                     {"messageType", "bootstrap"},
                                     {"u", std::string(server_url)},
                                     {"c", std::string(setup_code)}};
    return std::string(PAIRING_DEEP_LINK_BASE) + "?" + common::form_urlencode_pairs(pairs);
}

json::Ordered pairing_session_from_parts(const OndovaPairingSessionRecord& record, std::string_view setup_code,
                                         const identity::OndovaInstallationIdentity& identity,
                                         const listener::OndovaPairingServerInfo& server,
                                         std::int64_t expires_at_epoch_ms) {
    const auto device = identity::ondova_desktop_device_identity(identity);
    const auto runtime = identity::ondova_desktop_runtime_identity(identity);
    const auto endpoints = identity::ondova_continuity_endpoints();
    const json::Ordered compact = compact_bootstrap(setup_code);
    json::Ordered transports = json::Ordered::array();
    for (const auto& transport : record.transports) transports.push_back(transport_json(transport));

    json::Ordered out = json::Ordered::object();
    out["accountRef"] = record.owner_account_ref;
    out["sessionId"] = record.id;
    out["contract"] = PAIRING_PROTOCOL_ID;
    out["contractVersion"] = 1;
    out["protocolId"] = PAIRING_PROTOCOL_ID;
    out["version"] = 1;
    out["messageType"] = "bootstrap";
    out["status"] = record.status;
    out["setupCode"] = setup_code;
    out["pairingUrl"] = record.server_url + endpoints.consume;
    out["deviceId"] = identity.device_id;
    out["deviceName"] = device.display_name;
    out["serverUrl"] = record.server_url;
    out["localhostUrl"] = server.localhost_url;
    out["emulatorUrl"] = server.emulator_url;
    out["lanUrls"] = server.lan_urls;
    out["allUrls"] = server.all_urls;
    out["transports"] = std::move(transports);
    out["device"] = dispatcher::to_ordered(device);
    out["runtime"] = dispatcher::to_ordered(runtime);
    out["capabilities"] = {"pairing.consume", "pairing.trust", "sync.push", "sync.pull", "sync.ack"};
    out["endpoints"] = dispatcher::to_ordered(endpoints);
    out["syncRoutes"] = record.routes;
    out["compactBootstrap"] = compact;
    out["qrPayload"] = compact;
    out["qrPayloadText"] = pairing_deep_link(record.server_url, setup_code);
    out["expiresAt"] = record.expires_at;
    out["expiresAtEpochMs"] = expires_at_epoch_ms;
    out["createdAt"] = record.created_at;
    out["updatedAt"] = record.updated_at;
    return out;
}

std::int64_t ondova_expires_at_epoch_ms(std::string_view text) {
    const auto instant = common::parse_rfc3339_instant(text);
    if (!instant) return 0;
    return instant->seconds * 1000 + instant->nanoseconds / 1'000'000;
}

}  // namespace talix::ondova::pairing
