// The node graph snapshot's reads on an account's ledger: the newest
// records as graph nodes with their neighbours, the newest edges and the
// graph's health counts. Read-only, no transaction; the caller holds the
// memory session lock and runs them on its thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "memory/ledger/store.h"
#include "memory/node/graph_types.h"

namespace talix::memory::node_index {

inline constexpr std::uint64_t MAX_BROWSE_RECORDS = 5000;
inline constexpr std::uint64_t MAX_BROWSE_EDGES = 20000;
inline constexpr std::size_t MAX_CONNECTED_ITEMS = 48;
inline constexpr std::uint64_t SNAPSHOT_LIMIT = 500;

// The newest live records (standard messages left out), each in its owner
// view, with at most 48 neighbour ids from all of its edges. `limit` is
// taken as 1 to 5000.
[[nodiscard]] Result<std::vector<node::NodeBrowseItem>> browse_node_records(ledger::MemoryStore& store,
                                                                            std::uint64_t limit);

// The newest edges (1 to 20000); a payload that does not parse reads as {}.
[[nodiscard]] Result<std::vector<node::NodeEdge>> browse_node_edges(ledger::MemoryStore& store,
                                                                    std::uint64_t limit);

// Row count of one of the three node tables; any other name fails with
// "unsupported node count table".
[[nodiscard]] Result<std::int64_t> node_table_count(ledger::MemoryStore& store, std::string_view table);

[[nodiscard]] Result<node::NodeCounts> node_counts(ledger::MemoryStore& store);

// The snapshot the graph view shows: 500 nodes, 500 edges, the counts and
// the latest injection trace.
[[nodiscard]] Result<node::NodeGraphSnapshot> node_graph_snapshot(ledger::MemoryStore& store);

// Whether a record's data names it a message ("type" a text equal to
// "message" in any ASCII case).
[[nodiscard]] bool is_message_data(const json::Value& data);

}  // namespace talix::memory::node_index
