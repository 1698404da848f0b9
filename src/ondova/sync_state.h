// The phone link's summary for the state document (OndovaSyncState): the
// `ondovaSync` section and the content of system/ondova-sync.json, with its
// built-in defaults. The phone-link sync state is not built yet: no summary
// is stored, so every load answers the default summary. The lists whose
// records that subsystem will own (devices, cursors, imported agents, export
// receipts, node-memory events, nodes and edges) are held as JSON arrays and
// are always empty here. Values are plain; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::identity {

struct OndovaSyncDomain {
    std::string id;
    std::string label;
    std::string direction;
    std::string status;
    std::string description;

    friend bool operator==(const OndovaSyncDomain&, const OndovaSyncDomain&) = default;
};

struct OndovaTalixNodeMemory {
    std::string summary_md;
    json::Ordered detailed = json::Ordered::object();
    json::Ordered events = json::Ordered::array();
    json::Ordered nodes = json::Ordered::array();
    json::Ordered edges = json::Ordered::array();
    std::string updated_at;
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
    json::Ordered paired_devices = json::Ordered::array();
    json::Ordered cursors = json::Ordered::array();
    json::Ordered imported_agents = json::Ordered::array();
    OndovaTalixNodeMemory talix_node_memory;
    json::Ordered export_receipts = json::Ordered::array();
    std::optional<std::string> last_peer_error_code;
    std::optional<std::string> last_peer_error_message;
    std::optional<std::string> last_peer_error_at;
    std::optional<std::string> last_peer_error_device_id;
    std::string status;
    std::string updated_at;
};

// Members in declaration order (camelCase), every one written, absent values
// as null.
void to_json(json::Ordered& out, const OndovaSyncDomain& domain);
void to_json(json::Ordered& out, const OndovaTalixNodeMemory& memory);
void to_json(json::Ordered& out, const OndovaSyncState& state);

[[nodiscard]] OndovaSyncDomain ondova_sync_domain(std::string id, std::string label, std::string direction,
                                                  std::string status, std::string description);
// The eight built-in sync domains, in their fixed order.
[[nodiscard]] std::vector<OndovaSyncDomain> default_ondova_sync_domains();
// Empty node memory, updated now.
[[nodiscard]] OndovaTalixNodeMemory default_ondova_talix_node_memory();
// The summary of an account before any phone was paired, updated now.
[[nodiscard]] OndovaSyncState default_ondova_sync_state();

}  // namespace talix::ondova::identity

namespace talix::ondova::ledger {

// The signed-in account's summary: the default summary while none is stored.
[[nodiscard]] Result<identity::OndovaSyncState> load_ondova_sync_state(storage::Connection& db);

}  // namespace talix::ondova::ledger
