#include "memory/node_index/graph.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "memory/ledger/reads.h"
#include "memory/node/text_safety.h"
#include "memory/node_index/browse.h"

namespace talix::memory::node_index {
namespace {

// json_type() is NULL for a missing member, which would make the bare NOT
// (...) NULL and drop every record without a "type"; COALESCE keeps them.
constexpr std::string_view NOT_STANDARD_MESSAGE =
    "NOT COALESCE(r.field_classification = 'standard' AND json_valid(r.data_json) AND json_type(r.data_json, "
    "'$.type') = 'text' AND lower(json_extract(r.data_json, '$.type')) = 'message', 0)";

const json::Value* text_member(const json::Value& data, const char* key) {
    if (!data.is_object()) return nullptr;
    const auto found = data.find(key);
    if (found == data.end() || !found->is_string()) return nullptr;
    return &*found;
}

std::string fact_key(const types::MemoryRecord& record) {
    if (const auto* key = text_member(record.data, "key")) return node::safe_memory_key(key->get<std::string>());
    constexpr std::string_view PREFIX = "profile_fact:";
    if (record.memory_id.starts_with(PREFIX)) return node::safe_memory_key(record.memory_id.substr(PREFIX.size()));
    return {};
}

node::NodeBrowseItem browse_item(const types::MemoryRecord& record, std::vector<std::string> neighbours,
                                 const std::set<std::string>& suppressed) {
    node::NodeBrowseItem item;
    item.node_id = record.memory_id;
    const auto* type = text_member(record.data, "type");
    if (type && !unicode::trim_whitespace(type->get_ref<const std::string&>()).empty()) {
        item.node_type = type->get<std::string>();
    } else {
        item.node_type = std::string(types::to_text(record.kind));
    }
    item.label = node::safe_memory_text(record.title, 160);
    item.summary = node::safe_memory_text(record.markdown, 240);
    const auto* provenance = text_member(record.data, "provenance");
    item.provenance = provenance ? provenance->get<std::string>() : record.provenance.source_kind;
    item.confidence = std::string(node::confidence_band(record.confidence));
    item.updated_at = record.updated_at;
    item.connected_items = std::move(neighbours);
    item.advanced_metadata = record.data;
    const std::string key = fact_key(record);
    item.suppressed = !key.empty() && suppressed.contains(key);
    return item;
}

std::uint64_t clamp(std::uint64_t limit, std::uint64_t most) { return std::clamp<std::uint64_t>(limit, 1, most); }

}  // namespace

bool is_message_data(const json::Value& data) {
    const auto* type = text_member(data, "type");
    return type && type->get_ref<const std::string&>().size() == 7 &&
           unicode::ascii_lower(type->get_ref<const std::string&>()) == "message";
}

Result<std::vector<node::NodeBrowseItem>> browse_node_records(ledger::MemoryStore& store, std::uint64_t limit) {
    auto& db = store.connection();
    const auto suppressed = TRY(store.suppressed_profile_fact_keys());
    const std::string sql = "SELECT " + std::string(ledger::RECORD_COLUMNS) +
                            " FROM memory_records AS r WHERE r.tombstone = 0 AND " + std::string(NOT_STANDARD_MESSAGE) +
                            " ORDER BY r.updated_at DESC, r.memory_id ASC LIMIT ?1";
    auto records = TRY(db.query_all(sql, ledger::row_to_record, clamp(limit, MAX_BROWSE_RECORDS)));
    if (records.empty()) return std::vector<node::NodeBrowseItem>{};

    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& record : records) ids.push_back(record.memory_id);
    const std::string ids_json = TRY(dispatcher::write_text(ids));
    const std::unordered_set<std::string> selected(ids.begin(), ids.end());
    std::unordered_map<std::string, std::vector<std::string>> neighbours;
    auto edges = TRY(db.prepare(
        "SELECT from_node_id, to_node_id FROM memory_node_edges WHERE from_node_id IN (SELECT value FROM json_each(?1))"
        " OR to_node_id IN (SELECT value FROM json_each(?1)) ORDER BY updated_at DESC, edge_id ASC"));
    TRY(edges.bind(1, ids_json));
    while (TRY(edges.step()) == storage::Step::Row) {
        const std::string from = edges.column_text(0);
        const std::string to = edges.column_text(1);
        if (selected.contains(from)) {
            auto& list = neighbours[from];
            if (list.size() < MAX_CONNECTED_ITEMS) list.push_back(to);
        }
        if (to != from && selected.contains(to)) {
            auto& list = neighbours[to];
            if (list.size() < MAX_CONNECTED_ITEMS) list.push_back(from);
        }
    }

    std::vector<node::NodeBrowseItem> items;
    items.reserve(records.size());
    for (auto& record : records) {
        auto found = neighbours.find(record.memory_id);
        std::vector<std::string> linked = found == neighbours.end() ? std::vector<std::string>{} : std::move(found->second);
        // Only the owner view leaves the store: a hidden record shows its
        // placeholder, never its title, body or data.
        items.push_back(browse_item(ledger::record_for_owner_surface(std::move(record)), std::move(linked), suppressed));
    }
    return items;
}

Result<std::vector<node::NodeEdge>> browse_node_edges(ledger::MemoryStore& store, std::uint64_t limit) {
    return store.connection().query_all(
        "SELECT edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at, updated_at, schema_version"
        " FROM memory_node_edges ORDER BY updated_at DESC, edge_id LIMIT ?1",
        row_to_edge, clamp(limit, MAX_BROWSE_EDGES));
}

Result<std::int64_t> node_table_count(ledger::MemoryStore& store, std::string_view table) {
    std::string_view sql;
    if (table == "memory_node_edges") {
        sql = "SELECT COUNT(*) FROM memory_node_edges";
    } else if (table == "memory_node_events") {
        sql = "SELECT COUNT(*) FROM memory_node_events";
    } else if (table == "memory_node_embeddings") {
        sql = "SELECT COUNT(*) FROM memory_node_embeddings";
    } else {
        return fail("unsupported node count table");
    }
    const auto count = TRY(store.connection().query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); }));
    return count.value_or(0);
}

Result<node::NodeCounts> node_counts(ledger::MemoryStore& store) {
    auto& db = store.connection();
    node::NodeCounts counts;
    const auto records = TRY(ledger::list(db, false));
    counts.node_count = static_cast<std::uint64_t>(
        std::ranges::count_if(records, [](const types::MemoryRecord& r) { return !is_message_data(r.data); }));
    counts.edge_count = static_cast<std::uint64_t>(TRY(node_table_count(store, "memory_node_edges")));
    counts.event_count = static_cast<std::uint64_t>(TRY(node_table_count(store, "memory_node_events")));
    counts.embedding_count = static_cast<std::uint64_t>(TRY(node_table_count(store, "memory_node_embeddings")));
    const auto pending = TRY(db.query_one(
        "SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE status IN ('PENDING','WAITING_RETRY','IN_PROGRESS')",
        [](const storage::Statement& row) { return row.column_int64(0); }));
    counts.pending_cognition_count = static_cast<std::uint64_t>(pending.value_or(0));
    counts.suppressed_fact_count = TRY(store.suppressed_profile_fact_keys()).size();
    return counts;
}

Result<node::NodeGraphSnapshot> node_graph_snapshot(ledger::MemoryStore& store) {
    node::NodeGraphSnapshot snapshot;
    snapshot.nodes = TRY(browse_node_records(store, SNAPSHOT_LIMIT));
    snapshot.edges = TRY(browse_node_edges(store, SNAPSHOT_LIMIT));
    snapshot.counts = TRY(node_counts(store));
    snapshot.latest_injection_trace = TRY(store.latest_injection_trace());
    return snapshot;
}

}  // namespace talix::memory::node_index
