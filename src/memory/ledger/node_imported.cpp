// The graph companions of profile facts that reached the ledger by another
// door than capture.
#include "memory/ledger/store.h"
#include "memory/node/capture.h"
#include "memory/node/imported.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {
namespace {

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

Result<void> MemoryStore::materialize_imported_profile_fact(const types::MemoryRecord& record) {
    const auto key = TRY(node::stable_profile_fact_key(record));
    if (!key) return {};
    if (record.tombstone) {
        return m_db.execute(
            "UPDATE memory_node_embeddings SET is_stale = 1, invalidated_at = ?2, updated_at = ?2"
            " WHERE source_node_id = ?1 AND is_stale = 0",
            record.memory_id, record.updated_at);
    }

    const std::string text = node::string_member(record.data, "value").value_or(record.markdown);
    std::string source_agent = node::string_member(record.data, "sourceAgent")
                                   .value_or(record.provenance.origin_agent_id.value_or("ruvek"));
    std::optional<std::string> source_message = node::string_member(record.data, "sourceMessageId");
    if (!source_message && !record.provenance.evidence_refs.empty()) {
        source_message = record.provenance.evidence_refs.front();
    }

    TRY(upsert_node_edge(node::AGENT_RECORDED_FACT_EDGE, "agent:" + node::safe_memory_key(source_agent),
                         record.memory_id,
                         json::Value{{"importedFromDeviceId", record.origin_device_id},
                                     {"projectId", optional_text(record.project_id)},
                                     {"sourceMessageId", optional_text(source_message)}},
                         record.updated_at));
    TRY(upsert_node_embedding(record.memory_id, record.event_id, *key, text, record.updated_at));
    return append_node_event(node::PROFILE_FACT_UPDATED_EVENT, source_agent, record.thread_id, source_message,
                             json::Value{{"classification", "standard"},
                                         {"importedFromDeviceId", record.origin_device_id},
                                         {"key", *key},
                                         {"memoryId", record.memory_id},
                                         {"sourceKind", record.provenance.source_kind}},
                             "standard", record.event_id, record.updated_at);
}

}  // namespace talix::memory::ledger
