#include "ondova/sync/records.h"

#include "ondova/sync/table_presence.h"

namespace talix::ondova::identity {

namespace {
using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;
}  // namespace

const RecordTable& record_table(const OndovaSyncDomain*) {
    using R = OndovaSyncDomain;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", REQ),         field<&R::label>("label", REQ),
        field<&R::direction>("direction", REQ), field<&R::status>("status", REQ),
        field<&R::description>("description", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaSyncDomain", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaPairedDevice*) {
    using R = OndovaPairedDevice;
    static constexpr FieldRow FIELDS[] = {
        field<&R::owner_account_ref>("ownerAccountRef", REQ),
        field<&R::id>("id", REQ),
        field<&R::label>("label", REQ),
        field<&R::platform>("platform", REQ),
        field<&R::device_fingerprint_hash>("deviceFingerprintHash", OPT),
        field<&R::status>("status", REQ),
        field<&R::paired_at>("pairedAt", OPT),
        field<&R::last_seen_at>("lastSeenAt", OPT),
        field<&R::metadata>("metadata", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaPairedDevice", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaSyncCursor*) {
    using R = OndovaSyncCursor;
    static constexpr FieldRow FIELDS[] = {
        field<&R::owner_account_ref>("ownerAccountRef", REQ),
        field<&R::domain_id>("domainId", REQ),
        field<&R::cursor>("cursor", OPT),
        field<&R::item_count>("itemCount", REQ),
        field<&R::metadata>("metadata", REQ),
        field<&R::updated_at>("updatedAt", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaSyncCursor", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaImportedAgent*) {
    using R = OndovaImportedAgent;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", REQ),
        field<&R::slug>("slug", REQ),
        field<&R::name>("name", REQ),
        field<&R::runtime>("runtime", REQ),
        field<&R::role>("role", REQ),
        field<&R::profile>("profile", REQ),
        field<&R::context_md>("contextMd", REQ),
        field<&R::personality_md>("personalityMd", REQ),
        field<&R::runtime_state>("runtimeState", REQ),
        field<&R::receipts>("receipts", REQ),
        field<&R::source_device_id>("sourceDeviceId", OPT),
        field<&R::updated_at>("updatedAt", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaImportedAgent", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaExportReceipt*) {
    using R = OndovaExportReceipt;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", REQ),
        field<&R::export_root>("exportRoot", REQ),
        field<&R::file_count>("fileCount", REQ),
        field<&R::agent_count>("agentCount", REQ),
        field<&R::memory_event_count>("memoryEventCount", REQ),
        field<&R::redaction_policy>("redactionPolicy", REQ),
        field<&R::manifest>("manifest", REQ),
        field<&R::created_at>("createdAt", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaExportReceipt", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaTalixNodeEvent*) {
    using R = OndovaTalixNodeEvent;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", REQ),           field<&R::occurred_at>("occurredAt", REQ),
        field<&R::event_type>("eventType", REQ), field<&R::title>("title", REQ),
        field<&R::body_md>("bodyMd", REQ),  field<&R::metadata>("metadata", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaTalixNodeEvent", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaTalixNodeNode*) {
    using R = OndovaTalixNodeNode;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", REQ),
        field<&R::label>("label", REQ),
        field<&R::kind>("kind", REQ),
        field<&R::metadata>("metadata", REQ),
        field<&R::updated_at>("updatedAt", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaTalixNodeNode", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaTalixNodeEdge*) {
    using R = OndovaTalixNodeEdge;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", REQ),
        field<&R::source_id>("sourceId", REQ),
        field<&R::target_id>("targetId", REQ),
        field<&R::relation>("relation", REQ),
        field<&R::metadata>("metadata", REQ),
        field<&R::updated_at>("updatedAt", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaTalixNodeEdge", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaTalixNodeMemory*) {
    using R = OndovaTalixNodeMemory;
    static constexpr FieldRow FIELDS[] = {
        field<&R::summary_md>("summaryMd", REQ), field<&R::detailed>("detailed", REQ),
        field<&R::events>("events", REQ),        field<&R::nodes>("nodes", REQ),
        field<&R::edges>("edges", REQ),          field<&R::updated_at>("updatedAt", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaTalixNodeMemory", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaSyncState*) {
    using R = OndovaSyncState;
    static constexpr FieldRow FIELDS[] = {
        field<&R::enabled>("enabled", REQ),
        field<&R::bridge_base_url>("bridgeBaseUrl", OPT),
        field<&R::contract_id>("contractId", REQ),
        field<&R::companion_route>("companionRoute", REQ),
        field<&R::sync_mode>("syncMode", REQ),
        field<&R::pairing_status>("pairingStatus", REQ),
        field<&R::last_sync_at>("lastSyncAt", OPT),
        field<&R::synced_conversation_count>("syncedConversationCount", REQ),
        field<&R::synced_receipt_count>("syncedReceiptCount", REQ),
        field<&R::domains>("domains", REQ),
        field<&R::paired_devices>("pairedDevices", REQ),
        field<&R::cursors>("cursors", REQ),
        field<&R::imported_agents>("importedAgents", REQ),
        field<&R::talix_node_memory>("talixNodeMemory", REQ),
        field<&R::export_receipts>("exportReceipts", REQ),
        field<&R::last_peer_error_code>("lastPeerErrorCode", OPT),
        field<&R::last_peer_error_message>("lastPeerErrorMessage", OPT),
        field<&R::last_peer_error_at>("lastPeerErrorAt", OPT),
        field<&R::last_peer_error_device_id>("lastPeerErrorDeviceId", OPT),
        field<&R::status>("status", REQ),
        field<&R::updated_at>("updatedAt", REQ),
    };
    static constexpr RecordTable TABLE{"OndovaSyncState", FIELDS, UnknownKeys::skip};
    return TABLE;
}

void to_json(json::Ordered& out, const OndovaSyncDomain& domain) { out = dispatcher::to_ordered(domain); }
void to_json(json::Ordered& out, const OndovaTalixNodeMemory& memory) { out = dispatcher::to_ordered(memory); }
void to_json(json::Ordered& out, const OndovaSyncState& state) { out = dispatcher::to_ordered(state); }

}  // namespace talix::ondova::identity
