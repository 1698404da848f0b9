// The memory ledger transfer: the source's memory records moved into the
// destination's ledger (sensitive fields opened with the source key and
// sealed again with the destination's), their graph edges, cross-references
// and the Default Wiki projection; and the small pieces the rollback and
// the verification share. Runs on the caller's thread inside one run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/plan.h"
#include "base/result.h"
#include "memory/ledger/store.h"
#include "memory/node/edges.h"
#include "memory/types/principal.h"

namespace talix::account_transfer::migrate {

class Journal;

inline constexpr std::uint64_t EDGE_READ_LIMIT = 200000;
inline constexpr std::string_view TRANSFER_DEVICE_ID = "device.talix.account-transfer";
inline constexpr std::string_view TRANSFER_RUNTIME_ID = "runtime.talix.account-transfer";
inline constexpr std::string_view CANONICAL_AGENT_ID = "ruvek";

[[nodiscard]] memory::types::MemoryAuthenticatedPrincipal owner_principal(std::string_view account_ref);
// "xfer:" and 24 hex digits of SHA-256("<account>|<memory id>").
[[nodiscard]] std::string transfer_evidence_marker(std::string_view account_ref, std::string_view memory_id);
// "xfer:" and 40 hex digits of SHA-256("<transfer id>|<source>|event|<event id>").
[[nodiscard]] std::string transfer_event_id(std::string_view transfer_id, std::string_view source,
                                            std::string_view event_id);

// The newest `limit` edges (updated_at descending, then edge id).
[[nodiscard]] Result<std::vector<memory::node::NodeEdge>> read_edges(memory::ledger::MemoryStore& store,
                                                                     std::uint64_t limit);

// The four reports (memory_records, memory_sealed_fields, memory_node_edges,
// wiki_projection), or none when either ledger file is missing.
[[nodiscard]] Result<std::vector<TableReport>> migrate_memory_ledger(const Ctx& ctx, RunState& state, Mode mode,
                                                                     const Journal* journal);

// Rewrites links and correctionOf of the destination's records to moved ids,
// `page_size` ids to a transaction.
[[nodiscard]] Result<void> remap_cross_references(memory::ledger::MemoryStore& destination,
                                                  const std::map<std::string, std::string>& ids,
                                                  const Journal* journal, std::size_t page_size);

}  // namespace talix::account_transfer::migrate
