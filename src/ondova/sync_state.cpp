#include "ondova/sync_state.h"

#include <utility>

#include "common/ids.h"

namespace talix::ondova::identity {

namespace {

constexpr const char* DEFAULT_STATUS =
    "TALIX OS is ready to pair and exchange signed continuity events with Ondova from this desktop. Redacted Vault "
    "metadata and tombstones synchronize through authenticated push/pull; protected-value transfer, Vault grants, "
    "blob upload, and proactive delivery remain disabled.";

}  // namespace

void to_json(json::Ordered& out, const OndovaSyncDomain& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["label"] = v.label;
    out["direction"] = v.direction;
    out["status"] = v.status;
    out["description"] = v.description;
}

void to_json(json::Ordered& out, const OndovaTalixNodeMemory& v) {
    out = json::Ordered::object();
    out["summaryMd"] = v.summary_md;
    out["detailed"] = v.detailed;
    out["events"] = v.events;
    out["nodes"] = v.nodes;
    out["edges"] = v.edges;
    out["updatedAt"] = v.updated_at;
}

void to_json(json::Ordered& out, const OndovaSyncState& v) {
    out = json::Ordered::object();
    out["enabled"] = v.enabled;
    out["bridgeBaseUrl"] = json::or_null(v.bridge_base_url);
    out["contractId"] = v.contract_id;
    out["companionRoute"] = v.companion_route;
    out["syncMode"] = v.sync_mode;
    out["pairingStatus"] = v.pairing_status;
    out["lastSyncAt"] = json::or_null(v.last_sync_at);
    out["syncedConversationCount"] = v.synced_conversation_count;
    out["syncedReceiptCount"] = v.synced_receipt_count;
    json::Ordered domains = json::Ordered::array();
    for (const auto& domain : v.domains) {
        json::Ordered element;
        to_json(element, domain);
        domains.push_back(std::move(element));
    }
    out["domains"] = std::move(domains);
    out["pairedDevices"] = v.paired_devices;
    out["cursors"] = v.cursors;
    out["importedAgents"] = v.imported_agents;
    json::Ordered memory;
    to_json(memory, v.talix_node_memory);
    out["talixNodeMemory"] = std::move(memory);
    out["exportReceipts"] = v.export_receipts;
    out["lastPeerErrorCode"] = json::or_null(v.last_peer_error_code);
    out["lastPeerErrorMessage"] = json::or_null(v.last_peer_error_message);
    out["lastPeerErrorAt"] = json::or_null(v.last_peer_error_at);
    out["lastPeerErrorDeviceId"] = json::or_null(v.last_peer_error_device_id);
    out["status"] = v.status;
    out["updatedAt"] = v.updated_at;
}

OndovaSyncDomain ondova_sync_domain(std::string id, std::string label, std::string direction, std::string status,
                                    std::string description) {
    return {std::move(id), std::move(label), std::move(direction), std::move(status), std::move(description)};
}

std::vector<OndovaSyncDomain> default_ondova_sync_domains() {
    return {
        ondova_sync_domain("agents", "Agents", "android_to_desktop", "pull_ready",
                           "Imported agent roster, seats, runtime identity, and profile metadata after "
                           "authenticated sync."),
        ondova_sync_domain("messages", "Messages", "android_to_desktop", "pull_ready",
                           "Signed conversation and outbox events can be queued on desktop and delivered when an "
                           "authenticated Ondova device pulls and acknowledges them."),
        ondova_sync_domain("projects", "Projects", "android_to_desktop", "pull_ready",
                           "Imported project records, task boards, storage bindings, artifact references, and seat "
                           "assignments after authenticated sync."),
        ondova_sync_domain("memory", "Memory", "two_way", "pull_ready",
                           "Approved TALIX memory entries, tags, links, hashes, and context packages flow through "
                           "signed continuity events once paired."),
        ondova_sync_domain("receipts", "Receipts", "android_to_desktop", "pull_ready",
                           "Append-only proof receipts and bridge execution records can be imported after "
                           "authenticated sync."),
        ondova_sync_domain("vault_files", "Vault metadata", "two_way", "pull_ready",
                           "Redacted Vault metadata and tombstones use signed continuity push/pull. Protected "
                           "values, Vault grants, file transfer, and blob transfer are not advertised or enabled."),
        ondova_sync_domain("calendar_tasks", "Calendar / Tasks", "android_to_desktop", "planned",
                           "Calendar/task continuity remains planned and is not part of the authenticated delivery "
                           "lane yet."),
        ondova_sync_domain("bridges_plugins", "Bridges / Plugins", "android_to_desktop", "pull_ready",
                           "Imported companion bridge health, paired-runtime summaries, tasks, and events after "
                           "authenticated sync."),
    };
}

OndovaTalixNodeMemory default_ondova_talix_node_memory() {
    OndovaTalixNodeMemory memory;
    memory.updated_at = now_rfc3339();
    return memory;
}

OndovaSyncState default_ondova_sync_state() {
    OndovaSyncState state;
    state.enabled = true;
    state.contract_id = "corvantis.continuity.pairing.v1";
    state.companion_route = "/android/sync-contract";
    state.sync_mode = "not_paired";
    state.pairing_status = "ready_to_pair";
    state.domains = default_ondova_sync_domains();
    state.talix_node_memory = default_ondova_talix_node_memory();
    state.status = DEFAULT_STATUS;
    state.updated_at = now_rfc3339();
    return state;
}

}  // namespace talix::ondova::identity

namespace talix::ondova::ledger {

Result<identity::OndovaSyncState> load_ondova_sync_state(storage::Connection&) {
    return identity::default_ondova_sync_state();
}

}  // namespace talix::ondova::ledger
