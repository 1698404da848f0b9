// Node memory's event log and edge records: the labels every writer uses and
// the edge as read back and sent to the interface. Value types; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::memory::node {

// One edge between two nodes, identified by its type and its two ends.
struct NodeEdge {
    std::string edge_id;
    std::string edge_type;
    std::string from_node_id;
    std::string to_node_id;
    json::Value payload = json::Value::object();
    std::string created_at;
    std::string updated_at;
    std::int64_t schema_version = 1;
    friend bool operator==(const NodeEdge&, const NodeEdge&) = default;
};

// {"edgeId", "edgeType", "fromNodeId", "toNodeId", "payload", "createdAt",
// "updatedAt", "schemaVersion"} in that order.
[[nodiscard]] json::Ordered to_json(const NodeEdge& edge);

// SHA-256 hex of "<type>:<from>:<to>".
[[nodiscard]] std::string node_edge_id(std::string_view edge_type, std::string_view from_node_id,
                                       std::string_view to_node_id);

// A stored payload text as a value: an object for text that is not JSON.
[[nodiscard]] json::Value stored_payload(std::string_view payload_json);

// The compact text of a payload (object keys sorted).
[[nodiscard]] std::string payload_text(const json::Value& payload);

}  // namespace talix::memory::node
