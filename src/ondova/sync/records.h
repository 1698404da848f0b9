// The phone link's summary (OndovaSyncState) and the nine records nested in
// it, as the state document, the snapshot file system/ondova-sync.json, the
// phone-link replies and the context export write them: every key on every
// write, in declared order, absent values as null, free JSON values as they
// are. Only the sync domain is also read back (from the legacy sync payload).
// Plain values that own everything they hold; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher/record_codec.h"

namespace talix::ondova::identity {

struct OndovaSyncDomain {
    std::string id;
    std::string label;
    std::string direction;
    std::string status;
    std::string description;

    friend bool operator==(const OndovaSyncDomain&, const OndovaSyncDomain&) = default;
};

struct OndovaPairedDevice {
    std::string owner_account_ref;
    std::string id;
    std::string label;
    std::string platform;
    std::optional<std::string> device_fingerprint_hash;
    std::string status;
    std::optional<std::string> paired_at;
    std::optional<std::string> last_seen_at;
    json::Value metadata = json::Value::object();

    friend bool operator==(const OndovaPairedDevice&, const OndovaPairedDevice&) = default;
};

struct OndovaSyncCursor {
    std::string owner_account_ref;
    std::string domain_id;
    std::optional<std::string> cursor;
    std::int64_t item_count = 0;
    json::Value metadata = json::Value::object();
    std::string updated_at;

    friend bool operator==(const OndovaSyncCursor&, const OndovaSyncCursor&) = default;
};

struct OndovaImportedAgent {
    std::string id;
    std::string slug;
    std::string name;
    std::string runtime;
    std::string role;
    json::Value profile = json::Value::object();
    std::string context_md;
    std::string personality_md;
    json::Value runtime_state = json::Value::object();
    std::vector<json::Value> receipts;
    std::optional<std::string> source_device_id;
    std::string updated_at;

    friend bool operator==(const OndovaImportedAgent&, const OndovaImportedAgent&) = default;
};

struct OndovaExportReceipt {
    std::string id;
    std::string export_root;
    std::int64_t file_count = 0;
    std::int64_t agent_count = 0;
    std::int64_t memory_event_count = 0;
    std::string redaction_policy;
    json::Value manifest = json::Value::object();
    std::string created_at;

    friend bool operator==(const OndovaExportReceipt&, const OndovaExportReceipt&) = default;
};

struct OndovaTalixNodeEvent {
    std::string id;
    std::string occurred_at;
    std::string event_type;
    std::string title;
    std::string body_md;
    json::Value metadata = json::Value::object();

    friend bool operator==(const OndovaTalixNodeEvent&, const OndovaTalixNodeEvent&) = default;
};

struct OndovaTalixNodeNode {
    std::string id;
    std::string label;
    std::string kind;
    json::Value metadata = json::Value::object();
    std::string updated_at;

    friend bool operator==(const OndovaTalixNodeNode&, const OndovaTalixNodeNode&) = default;
};

struct OndovaTalixNodeEdge {
    std::string id;
    std::string source_id;
    std::string target_id;
    std::string relation;
    json::Value metadata = json::Value::object();
    std::string updated_at;

    friend bool operator==(const OndovaTalixNodeEdge&, const OndovaTalixNodeEdge&) = default;
};

struct OndovaTalixNodeMemory {
    std::string summary_md;
    json::Value detailed = json::Value::object();
    std::vector<OndovaTalixNodeEvent> events;
    std::vector<OndovaTalixNodeNode> nodes;
    std::vector<OndovaTalixNodeEdge> edges;
    std::string updated_at;

    friend bool operator==(const OndovaTalixNodeMemory&, const OndovaTalixNodeMemory&) = default;
};

struct OndovaSyncState {
    bool enabled = false;
    std::optional<std::string> bridge_base_url;
    std::string contract_id;
    std::string companion_route;
    std::string sync_mode;
    std::string pairing_status;
    std::optional<std::string> last_sync_at;
    std::int64_t synced_conversation_count = 0;
    std::int64_t synced_receipt_count = 0;
    std::vector<OndovaSyncDomain> domains;
    std::vector<OndovaPairedDevice> paired_devices;
    std::vector<OndovaSyncCursor> cursors;
    std::vector<OndovaImportedAgent> imported_agents;
    OndovaTalixNodeMemory talix_node_memory;
    std::vector<OndovaExportReceipt> export_receipts;
    std::optional<std::string> last_peer_error_code;
    std::optional<std::string> last_peer_error_message;
    std::optional<std::string> last_peer_error_at;
    std::optional<std::string> last_peer_error_device_id;
    std::string status;
    std::string updated_at;

    friend bool operator==(const OndovaSyncState&, const OndovaSyncState&) = default;
};

// The field tables of the record codec (dispatcher/record_codec.h): writing
// through dispatcher::write_text, to_ordered (declared order) or to_plain
// (byte order of the keys); the domain is also read by them.
const dispatcher::RecordTable& record_table(const OndovaSyncDomain*);
const dispatcher::RecordTable& record_table(const OndovaPairedDevice*);
const dispatcher::RecordTable& record_table(const OndovaSyncCursor*);
const dispatcher::RecordTable& record_table(const OndovaImportedAgent*);
const dispatcher::RecordTable& record_table(const OndovaExportReceipt*);
const dispatcher::RecordTable& record_table(const OndovaTalixNodeEvent*);
const dispatcher::RecordTable& record_table(const OndovaTalixNodeNode*);
const dispatcher::RecordTable& record_table(const OndovaTalixNodeEdge*);
const dispatcher::RecordTable& record_table(const OndovaTalixNodeMemory*);
const dispatcher::RecordTable& record_table(const OndovaSyncState*);

// The same members as an ordered tree, for the documents that embed them.
void to_json(json::Ordered& out, const OndovaSyncDomain& domain);
void to_json(json::Ordered& out, const OndovaTalixNodeMemory& memory);
void to_json(json::Ordered& out, const OndovaSyncState& state);

}  // namespace talix::ondova::identity
