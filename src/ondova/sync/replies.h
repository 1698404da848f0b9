// The reply records of the phone-link commands (device state, sync summary,
// export status, readiness, import result, events) and the route set of the
// earlier android-sync protocol that pairing sessions advertise, with its
// strict reading from the text stored with a pairing bootstrap. Members are
// written in declared order, every one present, absent values as null. The
// records the pairing listener, the ledger's gap list and the state document
// own are carried as their already written JSON. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/sync/records.h"

namespace talix::ondova::identity {

inline constexpr std::string_view EXPORT_REDACTION_POLICY =
    "Exported Ondova sync folders omit raw secrets, bearer tokens, setup codes, API keys, OAuth payloads, and "
    "hidden/system/developer prompt fields.";
inline constexpr std::string_view READINESS_STATUS_SUFFIX =
    " Local pairing sessions remain visible only to the desktop owner surface.";
inline constexpr std::string_view EXPORT_FOLDER_NAME = "Ondova Sync";

// The thirteen phone-link commands, in the order the readiness reply lists them.
inline constexpr std::string_view ONDOVA_COMMAND_SURFACE[] = {
    "read_ondova_sync_readiness",
    "configure_ondova_tailscale_serve",
    "create_ondova_pairing_session",
    "read_ondova_pairing_session",
    "refresh_ondova_pairing_session",
    "read_ondova_pairing_device_state",
    "import_ondova_sync_payload",
    "read_ondova_sync_state_summary",
    "read_ondova_sync_events",
    "reset_ondova_continuity_stream_baseline",
    "force_repair_ondova_pairing",
    "export_ondova_agent_context_folders",
    "read_ondova_export_status",
};

struct OndovaDeviceState {
    std::string pairing_status;
    std::vector<OndovaPairedDevice> paired_devices;
    std::optional<json::Ordered> active_pairing_session;  // OndovaPairingSession
    json::Ordered pairing_server = json::Ordered::object();  // OndovaPairingServerPublic
    std::string updated_at;
};

struct OndovaSyncSummary {
    OndovaSyncState state;
    std::int64_t agent_count = 0;
    std::int64_t memory_event_count = 0;
    std::int64_t memory_node_count = 0;
    std::int64_t memory_edge_count = 0;
    std::optional<OndovaExportReceipt> latest_export;
    std::vector<json::Ordered> open_gaps;  // OndovaContinuityOpenGap
    std::vector<std::string> advertised_stream_ids;
};

struct OndovaExportStatus {
    std::string export_root;
    bool exists = false;
    std::int64_t file_count = 0;
    std::optional<OndovaExportReceipt> latest_receipt;
    std::string redaction_policy = std::string(EXPORT_REDACTION_POLICY);
    std::string updated_at;
};

struct OndovaSyncReadiness {
    std::string contract_id;
    std::string companion_route;
    std::vector<std::string> command_surface;
    bool network_service_enabled = true;
    json::Ordered pairing_server = json::Ordered::object();
    std::optional<json::Ordered> active_pairing_session;
    std::string redaction_policy = std::string(EXPORT_REDACTION_POLICY);
    std::string workspace_root;
    std::string export_root;
    std::string status;
    std::string updated_at;
};

struct OndovaSyncImportResult {
    json::Ordered state = json::Ordered::object();  // AppState
    OndovaSyncSummary summary;
    std::string redaction_policy = std::string(EXPORT_REDACTION_POLICY);
};

struct OndovaSyncEventsResponse {
    std::vector<OndovaSyncCursor> cursors;
    std::vector<OndovaTalixNodeEvent> events;
    std::string updated_at;
};

struct OndovaSyncRoutes {
    std::string contract;
    std::string pair;
    std::string sync_import;
    std::string sync_state;
    std::string events;
    std::string upsert;

    friend bool operator==(const OndovaSyncRoutes&, const OndovaSyncRoutes&) = default;
};
const dispatcher::RecordTable& record_table(const OndovaSyncRoutes*);

// Compact text of the six routes, in declared order.
[[nodiscard]] Result<std::string> write_ondova_sync_routes(const OndovaSyncRoutes& routes);
// Strict: a known key twice, a missing or non-text route, a seventh array
// element or trailing text fail; unknown keys are skipped.
[[nodiscard]] Result<OndovaSyncRoutes> read_ondova_sync_routes(std::string_view text);
// The stored routes of a pairing bootstrap, or `fallback` when they do not read.
[[nodiscard]] OndovaSyncRoutes ondova_sync_routes_or(std::string_view text, const OndovaSyncRoutes& fallback);

// The summary of a link state: its counts and newest receipt; the gap and
// stream lists start empty (the commands fill them).
[[nodiscard]] OndovaSyncSummary ondova_sync_summary_of(const OndovaSyncState& state);
[[nodiscard]] OndovaDeviceState ondova_device_state_of(const OndovaSyncState& state,
                                                       std::optional<json::Ordered> active_pairing_session,
                                                       json::Ordered pairing_server);
[[nodiscard]] OndovaSyncReadiness ondova_sync_readiness_of(const OndovaSyncState& state, std::string workspace_root,
                                                           std::string export_root, json::Ordered pairing_server,
                                                           std::optional<json::Ordered> active_pairing_session);
[[nodiscard]] OndovaSyncEventsResponse ondova_sync_events_of(const OndovaSyncState& state);

void to_json(json::Ordered& out, const OndovaExportReceipt& receipt);
void to_json(json::Ordered& out, const OndovaDeviceState& reply);
void to_json(json::Ordered& out, const OndovaSyncSummary& reply);
void to_json(json::Ordered& out, const OndovaExportStatus& reply);
void to_json(json::Ordered& out, const OndovaSyncReadiness& reply);
void to_json(json::Ordered& out, const OndovaSyncImportResult& reply);
void to_json(json::Ordered& out, const OndovaSyncEventsResponse& reply);

// The compact text a command answers with; fails only for text that is not
// valid UTF-8 (the writer's message).
template <class Reply>
[[nodiscard]] Result<std::string> reply_text(const Reply& reply) {
    json::Ordered out;
    to_json(out, reply);
    return json::write_compact(out);
}

}  // namespace talix::ondova::identity
