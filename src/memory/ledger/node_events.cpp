// Node memory's event log and edges: one statement each on the store's
// connection, inside whatever transaction the caller holds.
#include "memory/ledger/store.h"

namespace talix::memory::ledger {

Result<void> MemoryStore::append_node_event(std::string_view event_type, std::string_view agent_id,
                                            const std::optional<std::string>& conversation_id,
                                            const std::optional<std::string>& message_id, json::Value payload,
                                            std::string_view redaction_level, std::string_view event_id,
                                            std::string_view created_at) {
    return m_db.execute(
        "INSERT OR IGNORE INTO memory_node_events (event_id, event_type, agent_id, conversation_id, message_id,"
        " payload_json, redaction_level, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        event_id, event_type, agent_id, conversation_id, message_id, node::payload_text(payload), redaction_level,
        created_at);
}

Result<std::string> MemoryStore::upsert_node_edge(std::string_view edge_type, std::string_view from_node_id,
                                                  std::string_view to_node_id, json::Value payload,
                                                  std::string_view now) {
    std::string edge_id = node::node_edge_id(edge_type, from_node_id, to_node_id);
    TRY(m_db.execute(
        "INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at,"
        " updated_at, schema_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1)"
        " ON CONFLICT(edge_id) DO UPDATE SET edge_type = excluded.edge_type, from_node_id = excluded.from_node_id,"
        " to_node_id = excluded.to_node_id, payload_json = excluded.payload_json, updated_at = excluded.updated_at,"
        " schema_version = excluded.schema_version",
        edge_id, edge_type, from_node_id, to_node_id, node::payload_text(payload), now));
    return edge_id;
}

Result<std::optional<node::NodeEdge>> MemoryStore::read_node_edge(std::string_view edge_id) {
    return m_db.query_one(
        "SELECT edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at, updated_at, schema_version"
        " FROM memory_node_edges WHERE edge_id = ?1",
        [](const storage::Statement& s) -> Result<node::NodeEdge> {
            return node::NodeEdge{.edge_id = s.column_text(0),
                                  .edge_type = s.column_text(1),
                                  .from_node_id = s.column_text(2),
                                  .to_node_id = s.column_text(3),
                                  .payload = node::stored_payload(s.column_text(4)),
                                  .created_at = s.column_text(5),
                                  .updated_at = s.column_text(6),
                                  .schema_version = s.column_int64(7)};
        },
        edge_id);
}

}  // namespace talix::memory::ledger
