#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/sync/ledger/columns.h"
#include "ondova/sync/ledger/store.h"

namespace talix::ondova::ledger {

namespace authority = accounts::authority;
using identity::OndovaTalixNodeEdge;
using identity::OndovaTalixNodeEvent;
using identity::OndovaTalixNodeMemory;
using identity::OndovaTalixNodeNode;

Result<std::vector<OndovaTalixNodeEvent>> load_ondova_talix_node_events(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return std::vector<OndovaTalixNodeEvent>{};
    return db.query_all(
        "SELECT id, occurred_at, event_type, title, body_md, metadata_json FROM ondova_talix_node_events "
        "WHERE owner_account_ref = ?1 ORDER BY occurred_at DESC, id ASC LIMIT 1000",
        [](const storage::Statement& row) -> Result<OndovaTalixNodeEvent> {
            OndovaTalixNodeEvent event;
            event.id = TRY(columns::text(row, 0));
            event.occurred_at = TRY(columns::text(row, 1));
            event.event_type = TRY(columns::text(row, 2));
            event.title = TRY(columns::text(row, 3));
            event.body_md = TRY(columns::text(row, 4));
            event.metadata = parse_json_value(TRY(columns::text(row, 5)));
            return event;
        },
        active->owner_account_ref);
}

Result<std::vector<OndovaTalixNodeNode>> load_ondova_talix_node_nodes(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return std::vector<OndovaTalixNodeNode>{};
    return db.query_all(
        "SELECT id, label, kind, metadata_json, updated_at FROM ondova_talix_node_nodes "
        "WHERE owner_account_ref = ?1 ORDER BY label ASC LIMIT 1000",
        [](const storage::Statement& row) -> Result<OndovaTalixNodeNode> {
            OndovaTalixNodeNode node;
            node.id = TRY(columns::text(row, 0));
            node.label = TRY(columns::text(row, 1));
            node.kind = TRY(columns::text(row, 2));
            node.metadata = parse_json_value(TRY(columns::text(row, 3)));
            node.updated_at = TRY(columns::text(row, 4));
            return node;
        },
        active->owner_account_ref);
}

Result<std::vector<OndovaTalixNodeEdge>> load_ondova_talix_node_edges(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return std::vector<OndovaTalixNodeEdge>{};
    return db.query_all(
        "SELECT id, source_id, target_id, relation, metadata_json, updated_at FROM ondova_talix_node_edges "
        "WHERE owner_account_ref = ?1 ORDER BY relation ASC, id ASC LIMIT 1000",
        [](const storage::Statement& row) -> Result<OndovaTalixNodeEdge> {
            OndovaTalixNodeEdge edge;
            edge.id = TRY(columns::text(row, 0));
            edge.source_id = TRY(columns::text(row, 1));
            edge.target_id = TRY(columns::text(row, 2));
            edge.relation = TRY(columns::text(row, 3));
            edge.metadata = parse_json_value(TRY(columns::text(row, 4)));
            edge.updated_at = TRY(columns::text(row, 5));
            return edge;
        },
        active->owner_account_ref);
}

Result<OndovaTalixNodeMemory> load_ondova_talix_node_memory(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return identity::default_ondova_talix_node_memory();
    auto summary = TRY(db.query_one(
        "SELECT summary_md, detailed_json, updated_at FROM ondova_talix_node_summary "
        "WHERE owner_account_ref = ?1 AND id = 'default'",
        [](const storage::Statement& row) -> Result<OndovaTalixNodeMemory> {
            OndovaTalixNodeMemory memory;
            memory.summary_md = TRY(columns::text(row, 0));
            memory.detailed = parse_json_value(TRY(columns::text(row, 1)));
            memory.updated_at = TRY(columns::text(row, 2));
            return memory;
        },
        active->owner_account_ref));
    OndovaTalixNodeMemory memory = summary ? std::move(*summary) : identity::default_ondova_talix_node_memory();
    memory.events = TRY(load_ondova_talix_node_events(db));
    memory.nodes = TRY(load_ondova_talix_node_nodes(db));
    memory.edges = TRY(load_ondova_talix_node_edges(db));
    return memory;
}

Result<void> upsert_ondova_memory_summary(storage::Connection& db, const OndovaTalixNodeMemory& memory) {
    const auto active = TRY(authority::active(db));
    const std::string detailed = TRY(columns::compact(memory.detailed));
    return db.execute(
        "INSERT INTO ondova_talix_node_summary (owner_account_ref, id, summary_md, detailed_json, updated_at) "
        "VALUES (?1, 'default', ?2, ?3, ?4) ON CONFLICT(owner_account_ref, id) DO UPDATE SET "
        "summary_md = excluded.summary_md, detailed_json = excluded.detailed_json, updated_at = excluded.updated_at",
        active.owner_account_ref, memory.summary_md, detailed, memory.updated_at);
}

Result<void> upsert_ondova_memory_event(storage::Connection& db, const OndovaTalixNodeEvent& event) {
    const auto active = TRY(authority::active(db));
    const std::string metadata = TRY(columns::compact(event.metadata));
    return db.execute(
        "INSERT INTO ondova_talix_node_events (owner_account_ref, id, occurred_at, event_type, title, body_md, "
        "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(owner_account_ref, id) DO UPDATE SET "
        "occurred_at = excluded.occurred_at, event_type = excluded.event_type, title = excluded.title, "
        "body_md = excluded.body_md, metadata_json = excluded.metadata_json",
        active.owner_account_ref, event.id, event.occurred_at, event.event_type, event.title, event.body_md, metadata);
}

Result<void> upsert_ondova_memory_node(storage::Connection& db, const OndovaTalixNodeNode& node) {
    const auto active = TRY(authority::active(db));
    const std::string metadata = TRY(columns::compact(node.metadata));
    return db.execute(
        "INSERT INTO ondova_talix_node_nodes (owner_account_ref, id, label, kind, metadata_json, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(owner_account_ref, id) DO UPDATE SET "
        "label = excluded.label, kind = excluded.kind, metadata_json = excluded.metadata_json, "
        "updated_at = excluded.updated_at",
        active.owner_account_ref, node.id, node.label, node.kind, metadata, node.updated_at);
}

Result<void> upsert_ondova_memory_edge(storage::Connection& db, const OndovaTalixNodeEdge& edge) {
    const auto active = TRY(authority::active(db));
    const std::string metadata = TRY(columns::compact(edge.metadata));
    return db.execute(
        "INSERT INTO ondova_talix_node_edges (owner_account_ref, id, source_id, target_id, relation, metadata_json, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(owner_account_ref, id) DO UPDATE SET "
        "source_id = excluded.source_id, target_id = excluded.target_id, relation = excluded.relation, "
        "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at",
        active.owner_account_ref, edge.id, edge.source_id, edge.target_id, edge.relation, metadata, edge.updated_at);
}

}  // namespace talix::ondova::ledger
