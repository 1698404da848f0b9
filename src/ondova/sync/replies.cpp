#include "ondova/sync/replies.h"

#include "dispatcher/record_stream.h"

namespace talix::ondova::identity {

namespace {

template <class T>
json::Ordered ordered(const T& value) {
    return dispatcher::to_ordered(value);
}

template <class T>
json::Ordered ordered_list(const std::vector<T>& values) {
    json::Ordered out = json::Ordered::array();
    for (const auto& value : values) out.push_back(ordered(value));
    return out;
}

json::Ordered or_null(const std::optional<json::Ordered>& value) { return value ? *value : json::Ordered(nullptr); }

json::Ordered receipt_or_null(const std::optional<OndovaExportReceipt>& receipt) {
    return receipt ? ordered(*receipt) : json::Ordered(nullptr);
}

}  // namespace

const dispatcher::RecordTable& record_table(const OndovaSyncRoutes*) {
    using R = OndovaSyncRoutes;
    using dispatcher::field;
    constexpr auto REQ = dispatcher::Presence::required;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::contract>("contract", REQ),      field<&R::pair>("pair", REQ),
        field<&R::sync_import>("syncImport", REQ), field<&R::sync_state>("syncState", REQ),
        field<&R::events>("events", REQ),          field<&R::upsert>("upsert", REQ),
    };
    static constexpr dispatcher::RecordTable TABLE{"OndovaSyncRoutes", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<std::string> write_ondova_sync_routes(const OndovaSyncRoutes& routes) { return dispatcher::write_text(routes); }

Result<OndovaSyncRoutes> read_ondova_sync_routes(std::string_view text) {
    return dispatcher::read_stream_text<OndovaSyncRoutes>(text);
}

OndovaSyncRoutes ondova_sync_routes_or(std::string_view text, const OndovaSyncRoutes& fallback) {
    auto routes = read_ondova_sync_routes(text);
    return routes ? std::move(*routes) : fallback;
}

OndovaSyncSummary ondova_sync_summary_of(const OndovaSyncState& state) {
    OndovaSyncSummary summary;
    summary.state = state;
    summary.agent_count = static_cast<std::int64_t>(state.imported_agents.size());
    summary.memory_event_count = static_cast<std::int64_t>(state.talix_node_memory.events.size());
    summary.memory_node_count = static_cast<std::int64_t>(state.talix_node_memory.nodes.size());
    summary.memory_edge_count = static_cast<std::int64_t>(state.talix_node_memory.edges.size());
    if (!state.export_receipts.empty()) summary.latest_export = state.export_receipts.front();
    return summary;
}

OndovaDeviceState ondova_device_state_of(const OndovaSyncState& state,
                                         std::optional<json::Ordered> active_pairing_session,
                                         json::Ordered pairing_server) {
    OndovaDeviceState reply;
    reply.pairing_status = state.pairing_status;
    reply.paired_devices = state.paired_devices;
    reply.active_pairing_session = std::move(active_pairing_session);
    reply.pairing_server = std::move(pairing_server);
    reply.updated_at = state.updated_at;
    return reply;
}

OndovaSyncReadiness ondova_sync_readiness_of(const OndovaSyncState& state, std::string workspace_root,
                                             std::string export_root, json::Ordered pairing_server,
                                             std::optional<json::Ordered> active_pairing_session) {
    OndovaSyncReadiness reply;
    reply.contract_id = state.contract_id;
    reply.companion_route = state.companion_route;
    for (const std::string_view name : ONDOVA_COMMAND_SURFACE) reply.command_surface.emplace_back(name);
    reply.pairing_server = std::move(pairing_server);
    reply.active_pairing_session = std::move(active_pairing_session);
    reply.workspace_root = std::move(workspace_root);
    reply.export_root = std::move(export_root);
    reply.status = state.status + std::string(READINESS_STATUS_SUFFIX);
    reply.updated_at = state.updated_at;
    return reply;
}

OndovaSyncEventsResponse ondova_sync_events_of(const OndovaSyncState& state) {
    return {state.cursors, state.talix_node_memory.events, state.updated_at};
}

void to_json(json::Ordered& out, const OndovaDeviceState& reply) {
    out = json::Ordered::object();
    out["pairingStatus"] = reply.pairing_status;
    out["pairedDevices"] = ordered_list(reply.paired_devices);
    out["activePairingSession"] = or_null(reply.active_pairing_session);
    out["pairingServer"] = reply.pairing_server;
    out["updatedAt"] = reply.updated_at;
}

void to_json(json::Ordered& out, const OndovaSyncSummary& reply) {
    out = json::Ordered::object();
    out["state"] = ordered(reply.state);
    out["agentCount"] = reply.agent_count;
    out["memoryEventCount"] = reply.memory_event_count;
    out["memoryNodeCount"] = reply.memory_node_count;
    out["memoryEdgeCount"] = reply.memory_edge_count;
    out["latestExport"] = receipt_or_null(reply.latest_export);
    json::Ordered gaps = json::Ordered::array();
    for (const auto& gap : reply.open_gaps) gaps.push_back(gap);
    out["openGaps"] = std::move(gaps);
    out["advertisedStreamIds"] = reply.advertised_stream_ids;
}

void to_json(json::Ordered& out, const OndovaExportReceipt& receipt) { out = ordered(receipt); }

void to_json(json::Ordered& out, const OndovaExportStatus& reply) {
    out = json::Ordered::object();
    out["exportRoot"] = reply.export_root;
    out["exists"] = reply.exists;
    out["fileCount"] = reply.file_count;
    out["latestReceipt"] = receipt_or_null(reply.latest_receipt);
    out["redactionPolicy"] = reply.redaction_policy;
    out["updatedAt"] = reply.updated_at;
}

void to_json(json::Ordered& out, const OndovaSyncReadiness& reply) {
    out = json::Ordered::object();
    out["contractId"] = reply.contract_id;
    out["companionRoute"] = reply.companion_route;
    out["commandSurface"] = reply.command_surface;
    out["networkServiceEnabled"] = reply.network_service_enabled;
    out["pairingServer"] = reply.pairing_server;
    out["activePairingSession"] = or_null(reply.active_pairing_session);
    out["redactionPolicy"] = reply.redaction_policy;
    out["workspaceRoot"] = reply.workspace_root;
    out["exportRoot"] = reply.export_root;
    out["status"] = reply.status;
    out["updatedAt"] = reply.updated_at;
}

void to_json(json::Ordered& out, const OndovaSyncImportResult& reply) {
    out = json::Ordered::object();
    out["state"] = reply.state;
    json::Ordered summary;
    to_json(summary, reply.summary);
    out["summary"] = std::move(summary);
    out["redactionPolicy"] = reply.redaction_policy;
}

void to_json(json::Ordered& out, const OndovaSyncEventsResponse& reply) {
    out = json::Ordered::object();
    out["cursors"] = ordered_list(reply.cursors);
    out["events"] = ordered_list(reply.events);
    out["updatedAt"] = reply.updated_at;
}

}  // namespace talix::ondova::identity
