// The memory graph's shapes: an edge of the node edge table, a node of the
// graph snapshot, the graph's health counts and the snapshot itself, with
// the edge upsert every writer of edges goes through. Plain values; the
// functions run on the caller's thread over the store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/node/edges.h"
#include "memory/node/trace.h"
#include "storage/sqlite.h"

namespace talix::memory::node {

struct NodeBrowseItem {
    std::string node_id;
    std::string node_type;
    std::string label;
    std::string summary;
    std::string provenance;
    std::string confidence;
    std::string updated_at;
    std::vector<std::string> connected_items;
    json::Value advanced_metadata;
    bool suppressed = false;

    friend bool operator==(const NodeBrowseItem&, const NodeBrowseItem&) = default;
};

struct NodeCounts {
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
    std::uint64_t event_count = 0;
    std::uint64_t embedding_count = 0;
    std::uint64_t pending_cognition_count = 0;
    std::uint64_t suppressed_fact_count = 0;

    friend bool operator==(const NodeCounts&, const NodeCounts&) = default;
};

struct NodeGraphSnapshot {
    std::vector<NodeBrowseItem> nodes;
    std::vector<NodeEdge> edges;
    NodeCounts counts;
    // The newest injection trace as the context card stored it; null when
    // none was recorded.
    std::optional<MemoryInjectionTrace> latest_injection_trace;
};

const dispatcher::RecordTable& record_table(const NodeEdge*);
const dispatcher::RecordTable& record_table(const NodeBrowseItem*);
const dispatcher::RecordTable& record_table(const NodeCounts*);
const dispatcher::RecordTable& record_table(const NodeGraphSnapshot*);

template <dispatcher::DeclaredRecord R>
void to_json(json::Ordered& out, const R& record) {
    out = dispatcher::to_ordered(record);
}

// "high" at 0.8 and above, "medium" at 0.5 and above, else "low" (also for
// a value that is not a number).
[[nodiscard]] std::string_view confidence_band(double confidence);

}  // namespace talix::memory::node
