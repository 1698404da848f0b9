// Keyset pages of the memory graph: nodes (one per live record, standard
// messages aside), edges, and each section's clusters. Pages run in the
// order (update time descending, id ascending) and end with a cursor that
// names the last row; no statement reads a record's body. Read-only, no
// transaction; the caller holds the memory session lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/ledger/store.h"
#include "memory/node/graph_types.h"

namespace talix::memory::node_index {

// Queries: every member optional (null as absent), unknown and repeated
// members refused, or an array of the values in order.
struct NodeIndexQuery {
    std::optional<std::string> cursor;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> section;
};

struct NodeEdgeQuery {
    std::optional<std::string> cursor;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> section;
    std::optional<std::vector<std::string>> node_ids;
};

struct NodeClusterQuery {
    std::optional<std::string> section;
    std::optional<std::uint64_t> limit;
};

struct NodeIndexItem {
    std::string node_id;
    std::string node_type;
    std::string kind;
    std::string section;
    std::string cluster_key;
    std::string label;
    std::string provenance;
    std::string confidence;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    std::vector<std::string> tags;
    std::int64_t degree = 0;
    std::string created_at;
    std::string updated_at;
    bool suppressed = false;
};

struct NodeIndexPage {
    std::vector<NodeIndexItem> items;
    std::optional<std::string> next_cursor;
    std::int64_t total = 0;
    std::uint64_t limit = 0;
    std::optional<std::string> section;
};

struct NodeEdgePage {
    std::vector<node::NodeEdge> edges;
    std::optional<std::string> next_cursor;
    std::int64_t total = 0;
    std::uint64_t limit = 0;
    std::optional<std::string> section;
};

struct NodeCluster {
    std::string key;
    std::uint64_t count = 0;
    friend bool operator==(const NodeCluster&, const NodeCluster&) = default;
};

struct NodeSectionClusters {
    std::string section;
    std::uint64_t total = 0;
    std::vector<NodeCluster> clusters;
    std::uint64_t collapsed = 0;
    bool truncated = false;
};

struct NodeClusterSummary {
    std::vector<NodeSectionClusters> sections;
    std::optional<std::string> section;
    std::uint64_t limit = 0;
    std::uint64_t min_members = 3;
};

const dispatcher::RecordTable& record_table(const NodeIndexQuery*);
const dispatcher::RecordTable& record_table(const NodeEdgeQuery*);
const dispatcher::RecordTable& record_table(const NodeClusterQuery*);
const dispatcher::RecordTable& record_table(const NodeIndexItem*);
const dispatcher::RecordTable& record_table(const NodeIndexPage*);
const dispatcher::RecordTable& record_table(const NodeEdgePage*);
const dispatcher::RecordTable& record_table(const NodeCluster*);
const dispatcher::RecordTable& record_table(const NodeSectionClusters*);
const dispatcher::RecordTable& record_table(const NodeClusterSummary*);

// "<updated_at>|<id>".
[[nodiscard]] std::string encode_cursor(std::string_view updated_at, std::string_view id);
// Split at the first "|", both parts non-empty; else "invalid <kind> cursor".
[[nodiscard]] Result<std::pair<std::string, std::string>> decode_cursor(std::string_view cursor,
                                                                        std::string_view kind);

[[nodiscard]] std::string node_index_where(const std::optional<std::string>& section, bool has_cursor);
[[nodiscard]] std::string node_edge_where(const std::optional<std::string>& section, bool has_node_ids,
                                          bool has_cursor);

// One row of (edge_id, edge_type, from, to, payload_json, created_at,
// updated_at, schema_version); a payload that does not parse reads as {}.
[[nodiscard]] node::NodeEdge row_to_edge(const storage::Statement& row);

// Clusters of three or more records while the limit allows, largest first;
// the rest folded into "other".
[[nodiscard]] NodeSectionClusters collapse_clusters(std::string_view section,
                                                    const std::map<std::string, std::uint64_t>& counts,
                                                    std::uint64_t limit);

[[nodiscard]] Result<NodeIndexPage> browse_node_index(ledger::MemoryStore& store, const NodeIndexQuery& query);
[[nodiscard]] Result<NodeEdgePage> browse_node_edge_page(ledger::MemoryStore& store, const NodeEdgeQuery& query);
[[nodiscard]] Result<NodeClusterSummary> browse_node_clusters(ledger::MemoryStore& store,
                                                              const NodeClusterQuery& query);

}  // namespace talix::memory::node_index
