// The Default Wiki and the memory graph of the signed-in account, for the
// interface and the Velmarr runtime: the whole wiki, one item's versions, one
// change, the bounded graph snapshot and the paged views of the graph index.
// Each is a thin step on the session's store under active-session access;
// the wiki store projects every change into the ledger itself. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/node/graph_types.h"
#include "memory/node_index/browse.h"
#include "memory/projection/projection.h"
#include "memory/wiki/types.h"

namespace talix::memory::commands {

inline constexpr std::string_view WIKI_READ_ACCOUNT_CHANGED = "Wiki account changed; refresh before reading";
inline constexpr std::string_view WIKI_SAVE_ACCOUNT_CHANGED = "Wiki account changed; refresh before saving";
inline constexpr std::string_view WIKI_PROJECTION_AGENT_ID = "ruvek";
inline constexpr std::uint64_t GRAPH_SNAPSHOT_RECORDS = 500;
inline constexpr std::uint64_t GRAPH_SNAPSHOT_EDGES = 500;

// The projection context of one wiki change: the owner's device, the agent
// "ruvek" and the session's own field cipher.
[[nodiscard]] projection::WikiProjection wiki_projection_for_session(const MemoryCommandSession& session);

[[nodiscard]] Result<wiki::WikiSnapshot> read_default_wiki(MemoryCommandState& state);
// At most 100 versions, highest revision first; `account_ref` must be the
// bound account byte for byte.
[[nodiscard]] Result<std::vector<wiki::WikiItem>> read_wiki_versions(MemoryCommandState& state,
                                                                     const std::string& account_ref,
                                                                     const std::string& item_id);
// The wiki after the change; a mutation for another account writes nothing.
[[nodiscard]] Result<wiki::WikiSnapshot> mutate_default_wiki(MemoryCommandState& state,
                                                             const wiki::WikiMutation& mutation);

[[nodiscard]] Result<node::NodeGraphSnapshot> read_node_graph(MemoryCommandState& state);
// An absent query is the query with every member absent.
[[nodiscard]] Result<node_index::NodeIndexPage> read_node_graph_page(
    MemoryCommandState& state, const std::optional<node_index::NodeIndexQuery>& query);
[[nodiscard]] Result<node_index::NodeEdgePage> read_node_edges_page(
    MemoryCommandState& state, const std::optional<node_index::NodeEdgeQuery>& query);
[[nodiscard]] Result<node_index::NodeClusterSummary> read_node_clusters(
    MemoryCommandState& state, const std::optional<node_index::NodeClusterQuery>& query);

}  // namespace talix::memory::commands
