#include "memory/commands/wiki_commands.h"

#include <utility>

#include "memory/node_index/graph.h"
#include "memory/projection/default_wiki.h"
#include "memory/wiki/store.h"

namespace talix::memory::commands {

projection::WikiProjection wiki_projection_for_session(const MemoryCommandSession& session) {
    return projection::WikiProjection{.device_id = session.owner.device_id,
                                      .agent_id = std::string(WIKI_PROJECTION_AGENT_ID),
                                      .field_cipher = session.cipher};
}

Result<wiki::WikiSnapshot> read_default_wiki(MemoryCommandState& state) {
    return state.with_active_session([](MemoryCommandSession& session) -> Result<wiki::WikiSnapshot> {
        TRY(wiki::ensure_schema(session.store.connection()));
        return wiki::load_snapshot(session.store.connection(), session.account_ref);
    });
}

Result<std::vector<wiki::WikiItem>> read_wiki_versions(MemoryCommandState& state, const std::string& account_ref,
                                                       const std::string& item_id) {
    return state.with_active_session([&](MemoryCommandSession& session) -> Result<std::vector<wiki::WikiItem>> {
        if (session.account_ref != account_ref) return fail(std::string(WIKI_READ_ACCOUNT_CHANGED));
        return wiki::read_wiki_versions(session.store, session.account_ref, item_id);
    });
}

Result<wiki::WikiSnapshot> mutate_default_wiki(MemoryCommandState& state, const wiki::WikiMutation& mutation) {
    const std::string clock = now();
    return state.with_active_session([&](MemoryCommandSession& session) -> Result<wiki::WikiSnapshot> {
        if (mutation.account_ref != session.account_ref) return fail(std::string(WIKI_SAVE_ACCOUNT_CHANGED));
        const auto projection = wiki_projection_for_session(session);
        return projection::mutate_default_wiki(session.store, projection, session.account_ref, mutation, clock);
    });
}

Result<node::NodeGraphSnapshot> read_node_graph(MemoryCommandState& state) {
    return state.with_active_session([](MemoryCommandSession& session) -> Result<node::NodeGraphSnapshot> {
        node::NodeGraphSnapshot snapshot;
        snapshot.nodes = TRY(node_index::browse_node_records(session.store, GRAPH_SNAPSHOT_RECORDS));
        snapshot.edges = TRY(node_index::browse_node_edges(session.store, GRAPH_SNAPSHOT_EDGES));
        snapshot.counts = TRY(node_index::node_counts(session.store));
        snapshot.latest_injection_trace = TRY(session.store.latest_injection_trace());
        return snapshot;
    });
}

Result<node_index::NodeIndexPage> read_node_graph_page(MemoryCommandState& state,
                                                       const std::optional<node_index::NodeIndexQuery>& query) {
    return state.with_active_session([&](MemoryCommandSession& session) {
        return node_index::browse_node_index(session.store, query.value_or(node_index::NodeIndexQuery{}));
    });
}

Result<node_index::NodeEdgePage> read_node_edges_page(MemoryCommandState& state,
                                                      const std::optional<node_index::NodeEdgeQuery>& query) {
    return state.with_active_session([&](MemoryCommandSession& session) {
        return node_index::browse_node_edge_page(session.store, query.value_or(node_index::NodeEdgeQuery{}));
    });
}

Result<node_index::NodeClusterSummary> read_node_clusters(MemoryCommandState& state,
                                                          const std::optional<node_index::NodeClusterQuery>& query) {
    return state.with_active_session([&](MemoryCommandSession& session) {
        return node_index::browse_node_clusters(session.store, query.value_or(node_index::NodeClusterQuery{}));
    });
}

}  // namespace talix::memory::commands
