#include "memory/node/edges.h"

#include "memory/node/text_safety.h"

namespace talix::memory::node {

json::Ordered to_json(const NodeEdge& edge) {
    json::Ordered out = json::Ordered::object();
    out["edgeId"] = edge.edge_id;
    out["edgeType"] = edge.edge_type;
    out["fromNodeId"] = edge.from_node_id;
    out["toNodeId"] = edge.to_node_id;
    out["payload"] = json::Ordered(edge.payload);
    out["createdAt"] = edge.created_at;
    out["updatedAt"] = edge.updated_at;
    out["schemaVersion"] = edge.schema_version;
    return out;
}

std::string node_edge_id(std::string_view edge_type, std::string_view from_node_id, std::string_view to_node_id) {
    std::string text;
    text.reserve(edge_type.size() + from_node_id.size() + to_node_id.size() + 2);
    text.append(edge_type).append(":").append(from_node_id).append(":").append(to_node_id);
    return stable_id(text);
}

json::Value stored_payload(std::string_view payload_json) {
    auto parsed = json::parse_strict_detailed(payload_json,
                                              json::StrictOptions{.duplicate_keys = json::DuplicateKeys::last_wins});
    if (!parsed) return json::Value::object();
    return std::move(*parsed);
}

std::string payload_text(const json::Value& payload) {
    // Values built in memory may hold text that is not UTF-8 only through a
    // caller's defect; such a payload is stored as an empty object rather
    // than as bytes no reader could parse.
    auto written = json::write_compact(payload);
    return written ? std::move(*written) : std::string("{}");
}

}  // namespace talix::memory::node
