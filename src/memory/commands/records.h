// The record commands of the interface: list and write records, the
// recorded conflicts, the Ruvek agent's share, retrieval bundles, the
// cognition queue and the latest injection trace. Each takes the command
// clock before any lock and runs one store operation under active-session
// access; a refusal changes nothing. `write_record_for_session` is the one
// record write of the facade, shared with the lease and the other memory
// commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/node/trace.h"
#include "memory/types/cognition.h"
#include "memory/types/record.h"
#include "memory/types/retrieval.h"
#include "memory/types/writes.h"

namespace talix::memory::commands {

inline constexpr std::string_view NEGATIVE_EXPECTED_REVISION = "memory expectedRevision cannot be negative";
inline constexpr std::string_view NEW_MEMORY_REVISION = "new memory must use expectedRevision 0";
inline constexpr std::string_view DESKTOP_OPERATOR_SOURCE = "talix_desktop_operator";
inline constexpr std::uint64_t DEFAULT_COGNITION_RUN_LIMIT = 20;

// Turns the interface's mutation into a complete ledger record stamped with
// `now` and writes it with the classification-preserving write (a sealed
// record stays sealed).
[[nodiscard]] Result<types::MemoryWriteOutcome> write_record_for_session(MemoryCommandSession& session,
                                                                         const types::MemoryRecordMutation& mutation,
                                                                         std::string_view now);

[[nodiscard]] Result<std::vector<types::MemoryRecord>> read_memory_records(MemoryCommandState& state,
                                                                           std::optional<bool> include_tombstones);
[[nodiscard]] Result<types::MemoryWriteOutcome> write_memory_record(MemoryCommandState& state,
                                                                    const types::MemoryRecordMutation& mutation);
[[nodiscard]] Result<std::vector<types::MemoryConflict>> read_memory_conflicts(MemoryCommandState& state);
// The share of the agent "ruvek", changed as the owner.
[[nodiscard]] Result<types::AgentMemoryShare> set_memory_agent_share(
    MemoryCommandState& state, const types::MemoryPolicyMutationRequest& request);
[[nodiscard]] Result<std::optional<types::AgentMemoryShare>> read_memory_agent_share(MemoryCommandState& state);
// As the agent principal; the bundle's generatedAt is the command clock.
[[nodiscard]] Result<types::MemoryRetrievalBundle> retrieve_memory_bundle(
    MemoryCommandState& state, const types::MemoryRetrievalRequest& request);
[[nodiscard]] Result<types::CognitionJob> enqueue_memory_cognition(MemoryCommandState& state,
                                                                   const types::CognitionJobRequest& request);
// At most `limit` jobs (20 when absent; the store takes 0 as 1 and caps at
// 100).
[[nodiscard]] Result<types::CognitionRunReport> run_memory_cognition(MemoryCommandState& state,
                                                                     std::optional<std::uint64_t> limit);
[[nodiscard]] Result<std::optional<node::MemoryInjectionTrace>> read_memory_injection_trace(
    MemoryCommandState& state);

// The stored revision of a record (tombstoned ones included), or none when
// the ledger has no such record.
[[nodiscard]] Result<std::optional<std::int64_t>> record_revision(MemoryCommandState& state,
                                                                  std::string_view memory_id);

}  // namespace talix::memory::commands
