#include "memory/node/graph_types.h"

#include <cmath>


namespace talix::memory::node {

const dispatcher::RecordTable& record_table(const NodeEdge*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeEdge;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::edge_id>("edgeId", Presence::required),
        field<&R::edge_type>("edgeType", Presence::required),
        field<&R::from_node_id>("fromNodeId", Presence::required),
        field<&R::to_node_id>("toNodeId", Presence::required),
        field<&R::payload>("payload", Presence::defaulted),
        field<&R::created_at>("createdAt", Presence::required),
        field<&R::updated_at>("updatedAt", Presence::required),
        field<&R::schema_version>("schemaVersion", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeEdge", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeBrowseItem*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeBrowseItem;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::node_id>("nodeId", Presence::required),
        field<&R::node_type>("nodeType", Presence::required),
        field<&R::label>("label", Presence::required),
        field<&R::summary>("summary", Presence::required),
        field<&R::provenance>("provenance", Presence::required),
        field<&R::confidence>("confidence", Presence::required),
        field<&R::updated_at>("updatedAt", Presence::required),
        field<&R::connected_items>("connectedItems", Presence::required),
        field<&R::advanced_metadata>("advancedMetadata", Presence::defaulted),
        field<&R::suppressed>("suppressed", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeBrowseItem", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeCounts*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeCounts;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::node_count>("nodeCount", Presence::required),
        field<&R::edge_count>("edgeCount", Presence::required),
        field<&R::event_count>("eventCount", Presence::required),
        field<&R::embedding_count>("embeddingCount", Presence::required),
        field<&R::pending_cognition_count>("pendingCognitionCount", Presence::required),
        field<&R::suppressed_fact_count>("suppressedFactCount", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeCounts", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const NodeGraphSnapshot*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = NodeGraphSnapshot;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::nodes>("nodes", Presence::required),
        field<&R::edges>("edges", Presence::required),
        field<&R::counts>("counts", Presence::required),
        field<&R::latest_injection_trace>("latestInjectionTrace", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeGraphSnapshot", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

std::string_view confidence_band(double confidence) {
    if (std::isnan(confidence)) return "low";
    if (confidence >= 0.8) return "high";
    if (confidence >= 0.5) return "medium";
    return "low";
}

}  // namespace talix::memory::node
