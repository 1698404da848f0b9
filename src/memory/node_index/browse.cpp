#include "memory/node_index/browse.h"

#include <algorithm>
#include <unordered_map>

#include "base/unicode.h"
#include "memory/node/text_safety.h"
#include "memory/node_index/sections.h"

namespace talix::memory::node_index {
namespace {

constexpr std::uint64_t INDEX_DEFAULT = 1000;
constexpr std::uint64_t EDGE_DEFAULT = 2000;
constexpr std::uint64_t PAGE_MAX = 20000;
constexpr std::uint64_t CLUSTER_DEFAULT = 200;
constexpr std::uint64_t CLUSTER_MAX = 2000;
constexpr std::uint64_t MIN_CLUSTER_MEMBERS = 3;

// json_type() is NULL for a missing member; COALESCE keeps a record without
// a "type" from being dropped with the messages.
constexpr std::string_view MESSAGE_EXCLUSION =
    "NOT COALESCE(r.field_classification = 'standard' AND json_valid(r.data_json) AND json_type(r.data_json, "
    "'$.type') = 'text' AND lower(json_extract(r.data_json, '$.type')) = 'message', 0)";

std::uint64_t effective_limit(const std::optional<std::uint64_t>& limit, std::uint64_t fallback, std::uint64_t most) {
    return std::clamp<std::uint64_t>(limit.value_or(fallback), 1, most);
}

Result<std::optional<std::pair<std::string, std::string>>> cursor_of(const std::optional<std::string>& cursor,
                                                                     std::string_view kind) {
    const std::string_view trimmed = cursor ? unicode::trim_whitespace(*cursor) : std::string_view();
    if (trimmed.empty()) return std::optional<std::pair<std::string, std::string>>();
    return std::optional<std::pair<std::string, std::string>>(TRY(decode_cursor(trimmed, kind)));
}

std::string join_terms(const std::vector<std::string>& terms) {
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += "\n      AND ";
        out += terms[i];
    }
    return out;
}

struct Surfaced {
    SurfaceState state;
    SurfaceFields fields;
    std::string section;
    std::string cluster_key;
};

// Columns from `first`: kind, title, field_classification, surface type,
// surface provenance, sealed, tags_json, project_id, thread_id.
Surfaced surface_row(const storage::Statement& row, int kind, int title, int classification, int type,
                     int provenance, int sealed, int tags, int project, int thread) {
    Surfaced out;
    out.state = resolve_surface_state(row.column_text(classification), row.column_text(title),
                                      row.column_int64(sealed) == 1);
    out.fields = surface_fields(out.state, row.column_text(kind), row.column_text(type),
                                row.column_optional_text(provenance), row.column_text(tags),
                                row.column_optional_text(project), row.column_optional_text(thread));
    out.section = std::string(section_for_node_type(out.fields.node_type));
    out.cluster_key = cluster_key_for_record(out.fields.project_id, out.fields.thread_id, out.fields.tags,
                                             out.fields.provenance, out.fields.node_type);
    return out;
}

}  // namespace

const dispatcher::RecordTable& record_table(const NodeIndexQuery*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeIndexQuery;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::cursor>("cursor", Presence::defaulted),
        field<&R::limit>("limit", Presence::defaulted),
        field<&R::section>("section", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeIndexQuery", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeEdgeQuery*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeEdgeQuery;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::cursor>("cursor", Presence::defaulted),
        field<&R::limit>("limit", Presence::defaulted),
        field<&R::section>("section", Presence::defaulted),
        field<&R::node_ids>("nodeIds", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeEdgeQuery", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeClusterQuery*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeClusterQuery;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::section>("section", Presence::defaulted),
        field<&R::limit>("limit", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeClusterQuery", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeIndexItem*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeIndexItem;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::node_id>("nodeId", Presence::required),
        field<&R::node_type>("nodeType", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::section>("section", Presence::required),
        field<&R::cluster_key>("clusterKey", Presence::required),
        field<&R::label>("label", Presence::required),
        field<&R::provenance>("provenance", Presence::required),
        field<&R::confidence>("confidence", Presence::required),
        field<&R::project_id>("projectId", Presence::optional),
        field<&R::thread_id>("threadId", Presence::optional),
        field<&R::tags>("tags", Presence::required),
        field<&R::degree>("degree", Presence::required),
        field<&R::created_at>("createdAt", Presence::required),
        field<&R::updated_at>("updatedAt", Presence::required),
        field<&R::suppressed>("suppressed", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeIndexItem", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeIndexPage*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeIndexPage;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::items>("items", Presence::required),
        field<&R::next_cursor>("nextCursor", Presence::optional),
        field<&R::total>("total", Presence::required),
        field<&R::limit>("limit", Presence::required),
        field<&R::section>("section", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeIndexPage", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeEdgePage*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeEdgePage;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::edges>("edges", Presence::required),
        field<&R::next_cursor>("nextCursor", Presence::optional),
        field<&R::total>("total", Presence::required),
        field<&R::limit>("limit", Presence::required),
        field<&R::section>("section", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeEdgePage", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeCluster*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeCluster;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::key>("key", Presence::required),
        field<&R::count>("count", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeCluster", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeSectionClusters*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeSectionClusters;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::section>("section", Presence::required),
        field<&R::total>("total", Presence::required),
        field<&R::clusters>("clusters", Presence::required),
        field<&R::collapsed>("collapsed", Presence::required),
        field<&R::truncated>("truncated", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeSectionClusters", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeClusterSummary*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeClusterSummary;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::sections>("sections", Presence::required),
        field<&R::section>("section", Presence::optional),
        field<&R::limit>("limit", Presence::required),
        field<&R::min_members>("minMembers", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeClusterSummary", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

std::string encode_cursor(std::string_view updated_at, std::string_view id) {
    return std::string(updated_at) + "|" + std::string(id);
}

Result<std::pair<std::string, std::string>> decode_cursor(std::string_view cursor, std::string_view kind) {
    const std::size_t bar = cursor.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == cursor.size()) {
        return fail("invalid " + std::string(kind) + " cursor");
    }
    return std::make_pair(std::string(cursor.substr(0, bar)), std::string(cursor.substr(bar + 1)));
}

std::string node_index_where(const std::optional<std::string>& section, bool has_cursor) {
    std::vector<std::string> terms{"r.tombstone = 0", std::string(MESSAGE_EXCLUSION)};
    if (section) terms.push_back(section_predicate(*section));
    if (has_cursor) terms.emplace_back("(r.updated_at < ? OR (r.updated_at = ? AND r.memory_id > ?))");
    return join_terms(terms);
}

std::string node_edge_where(const std::optional<std::string>& section, bool has_node_ids, bool has_cursor) {
    std::vector<std::string> terms{"1 = 1"};
    if (has_node_ids) {
        terms.emplace_back(
            "(e.from_node_id IN (SELECT value FROM json_each(?)) OR e.to_node_id IN (SELECT value FROM json_each(?)))");
    }
    if (section) {
        const std::string predicate = section_predicate(*section);
        terms.push_back("(EXISTS (SELECT 1 FROM memory_records AS r WHERE r.memory_id = e.from_node_id AND "
                        "r.tombstone = 0 AND " + predicate +
                        ") OR EXISTS (SELECT 1 FROM memory_records AS r WHERE r.memory_id = e.to_node_id AND "
                        "r.tombstone = 0 AND " + predicate + "))");
    }
    if (has_cursor) terms.emplace_back("(e.updated_at < ? OR (e.updated_at = ? AND e.edge_id > ?))");
    return join_terms(terms);
}

node::NodeEdge row_to_edge(const storage::Statement& row) {
    node::NodeEdge edge;
    edge.edge_id = row.column_text(0);
    edge.edge_type = row.column_text(1);
    edge.from_node_id = row.column_text(2);
    edge.to_node_id = row.column_text(3);
    auto payload = json::parse_strict(row.column_text(4));
    edge.payload = payload ? std::move(*payload) : json::Value::object();
    edge.created_at = row.column_text(5);
    edge.updated_at = row.column_text(6);
    edge.schema_version = row.column_int64(7);
    return edge;
}

NodeSectionClusters collapse_clusters(std::string_view section, const std::map<std::string, std::uint64_t>& counts,
                                      std::uint64_t limit) {
    NodeSectionClusters out;
    out.section = std::string(section);
    std::vector<std::pair<std::string, std::uint64_t>> ordered(counts.begin(), counts.end());
    for (const auto& [key, count] : ordered) out.total += count;
    std::ranges::stable_sort(ordered, [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    std::uint64_t remainder = 0;
    for (const auto& [key, count] : ordered) {
        const bool small = count < MIN_CLUSTER_MEMBERS;
        const bool full = out.clusters.size() >= limit;
        if (small || full) {
            ++out.collapsed;
            remainder += count;
            if (!small) out.truncated = true;
            continue;
        }
        out.clusters.push_back(NodeCluster{key, count});
    }
    if (remainder > 0) out.clusters.push_back(NodeCluster{"other", remainder});
    return out;
}

Result<NodeIndexPage> browse_node_index(ledger::MemoryStore& store, const NodeIndexQuery& query) {
    const auto section = TRY(validated_section(query.section));
    const std::uint64_t limit = effective_limit(query.limit, INDEX_DEFAULT, PAGE_MAX);
    const auto cursor = TRY(cursor_of(query.cursor, "node index"));
    auto& db = store.connection();
    const auto suppressed = TRY(store.suppressed_profile_fact_keys());

    const std::string where = node_index_where(section, cursor.has_value());
    const std::string sql =
        "SELECT r.memory_id, r.kind, r.title, r.field_classification, " + std::string(SURFACE_NODE_TYPE_SQL) +
        " AS surface_node_type, " + std::string(SURFACE_PROVENANCE_SQL) +
        " AS surface_provenance, (CASE WHEN json_valid(r.data_json) AND json_type(r.data_json, '$.key') = 'text'"
        " THEN json_extract(r.data_json, '$.key') ELSE NULL END) AS fact_key, " + std::string(SEALED_SQL) +
        " AS sealed, r.tags_json, r.confidence, r.project_id, r.thread_id, r.created_at, r.updated_at,"
        " ((SELECT COUNT(*) FROM memory_node_edges AS ef WHERE ef.from_node_id = r.memory_id) +"
        " (SELECT COUNT(*) FROM memory_node_edges AS et WHERE et.to_node_id = r.memory_id AND"
        " et.to_node_id <> et.from_node_id)) AS degree"
        " FROM memory_records AS r WHERE " + where + " ORDER BY r.updated_at DESC, r.memory_id ASC LIMIT ?";
    auto statement = TRY(db.prepare(sql));
    int index = 0;
    if (cursor) {
        TRY(statement.bind(++index, cursor->first));
        TRY(statement.bind(++index, cursor->first));
        TRY(statement.bind(++index, cursor->second));
    }
    TRY(statement.bind(++index, limit + 1));

    NodeIndexPage page;
    page.items = TRY(statement.query_all([&](const storage::Statement& row) {
        const Surfaced surfaced = surface_row(row, 1, 2, 3, 4, 5, 7, 8, 10, 11);
        NodeIndexItem item;
        item.node_id = row.column_text(0);
        std::string key;
        if (surfaced.state == SurfaceState::normal && !row.is_null(6)) {
            key = node::safe_memory_key(row.column_text(6));
        } else if (item.node_id.starts_with("profile_fact:")) {
            key = node::safe_memory_key(std::string_view(item.node_id).substr(13));
        }
        item.node_type = surfaced.fields.node_type;
        item.kind = row.column_text(1);
        item.section = surfaced.section;
        item.cluster_key = surfaced.cluster_key;
        item.label = surface_label(surfaced.state, row.column_text(2));
        item.provenance = surfaced.fields.provenance;
        item.confidence = std::string(node::confidence_band(row.column_double(9)));
        item.project_id = surfaced.fields.project_id;
        item.thread_id = surfaced.fields.thread_id;
        item.tags = surfaced.fields.tags;
        item.degree = row.column_int64(14);
        item.created_at = row.column_text(12);
        item.updated_at = row.column_text(13);
        item.suppressed = !key.empty() && suppressed.contains(key);
        return item;
    }));
    if (page.items.size() > limit) {
        page.items.resize(limit);
        page.next_cursor = encode_cursor(page.items.back().updated_at, page.items.back().node_id);
    }
    const auto total = TRY(db.query_one("SELECT COUNT(*) FROM memory_records AS r WHERE " + node_index_where(section, false),
                                        [](const storage::Statement& row) { return row.column_int64(0); }));
    page.total = total.value_or(0);
    page.limit = limit;
    page.section = section;
    return page;
}

Result<NodeEdgePage> browse_node_edge_page(ledger::MemoryStore& store, const NodeEdgeQuery& query) {
    const auto section = TRY(validated_section(query.section));
    const std::uint64_t limit = effective_limit(query.limit, EDGE_DEFAULT, PAGE_MAX);
    const auto cursor = TRY(cursor_of(query.cursor, "node edge"));
    const bool has_ids = query.node_ids && !query.node_ids->empty();
    std::string ids_json;
    if (has_ids) ids_json = TRY(dispatcher::write_text(*query.node_ids));
    auto& db = store.connection();

    auto statement = TRY(db.prepare(
        "SELECT e.edge_id, e.edge_type, e.from_node_id, e.to_node_id, e.payload_json, e.created_at, e.updated_at,"
        " e.schema_version FROM memory_node_edges AS e WHERE " + node_edge_where(section, has_ids, cursor.has_value()) +
        " ORDER BY e.updated_at DESC, e.edge_id ASC LIMIT ?"));
    int index = 0;
    if (has_ids) {
        TRY(statement.bind(++index, ids_json));
        TRY(statement.bind(++index, ids_json));
    }
    if (cursor) {
        TRY(statement.bind(++index, cursor->first));
        TRY(statement.bind(++index, cursor->first));
        TRY(statement.bind(++index, cursor->second));
    }
    TRY(statement.bind(++index, limit + 1));

    NodeEdgePage page;
    page.edges = TRY(statement.query_all(row_to_edge));
    if (page.edges.size() > limit) {
        page.edges.resize(limit);
        page.next_cursor = encode_cursor(page.edges.back().updated_at, page.edges.back().edge_id);
    }
    auto count = TRY(db.prepare("SELECT COUNT(*) FROM memory_node_edges AS e WHERE " +
                                node_edge_where(section, has_ids, false)));
    if (has_ids) TRY(count.bind_all(ids_json, ids_json));
    const auto total = TRY(count.query_one([](const storage::Statement& row) { return row.column_int64(0); }));
    page.total = total.value_or(0);
    page.limit = limit;
    page.section = section;
    return page;
}

Result<NodeClusterSummary> browse_node_clusters(ledger::MemoryStore& store, const NodeClusterQuery& query) {
    const auto section = TRY(validated_section(query.section));
    const std::uint64_t limit = effective_limit(query.limit, CLUSTER_DEFAULT, CLUSTER_MAX);
    std::unordered_map<std::string, std::map<std::string, std::uint64_t>> counts;
    auto statement = TRY(store.connection().prepare(
        "SELECT r.kind, r.title, r.field_classification, " + std::string(SURFACE_NODE_TYPE_SQL) +
        " AS surface_node_type, " + std::string(SURFACE_PROVENANCE_SQL) + " AS surface_provenance, " +
        std::string(SEALED_SQL) + " AS sealed, r.tags_json, r.project_id, r.thread_id FROM memory_records AS r WHERE " +
        node_index_where(section, false)));
    while (TRY(statement.step()) == storage::Step::Row) {
        const Surfaced surfaced = surface_row(statement, 0, 1, 2, 3, 4, 5, 6, 7, 8);
        ++counts[surfaced.section][surfaced.cluster_key];
    }
    NodeClusterSummary summary;
    for (const auto name : SECTION_NAMES) {
        if (section && *section != name) continue;
        const auto found = counts.find(std::string(name));
        static const std::map<std::string, std::uint64_t> NONE;
        summary.sections.push_back(collapse_clusters(name, found == counts.end() ? NONE : found->second, limit));
    }
    summary.section = section;
    summary.limit = limit;
    summary.min_members = MIN_CLUSTER_MEMBERS;
    return summary;
}

}  // namespace talix::memory::node_index
