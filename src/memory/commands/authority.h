// The authority-bound operations: one memory store operation for an
// account reference the caller captured earlier, refused unless that
// account is still the bound one. Each takes only the memory session lock
// (callers may hold the transition lock), compares the captured reference
// byte for byte with the bound one and runs the session validator before it
// touches the store. Times are taken before the lock; the two record members
// check the record's classification before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/bytes.h"
#include "memory/brain/brain.h"
#include "memory/commands/state.h"
#include "memory/hooks/continuity_event.h"
#include "memory/hooks/continuity_signing.h"
#include "memory/node/capture.h"
#include "memory/node/card_request.h"
#include "memory/node/card_result.h"
#include "memory/node/graph_types.h"
#include "memory/node/shown_line.h"
#include "memory/node/tier2.h"
#include "memory/types/record.h"
#include "memory/types/retrieval.h"
#include "memory/types/sensitive.h"
#include "memory/types/writes.h"

namespace talix::memory::commands {

inline constexpr std::string_view SENSITIVE_CLASSIFICATION_REQUIRED =
    "sealed persistence requires sensitive classification";
inline constexpr std::string_view SENSITIVE_OWNER_MISMATCH =
    "sensitive memory account authority does not match the active authenticated owner";
inline constexpr std::string_view CONTINUITY_STANDARD_ONLY =
    "continuity memory import only accepts standard classified records; restricted and sensitive fields never "
    "cross the bridge";
inline constexpr std::string_view RUVEK_USER_MESSAGE_SOURCE = "ruvek.runtime.user_message";
inline constexpr std::string_view EXTERNAL_AGENT_SOURCE = "talix_node.external_agent_key";

// The tier-2 batch outcome as the provider reports it.
struct Tier2BatchOutcome {
    node::Tier2LeasedBatch batch;
    std::optional<std::string> response;
    std::string provider_id;
    std::string model_id;
    std::optional<std::string> error;
    bool retry = false;
};

// As the agent principal "agent.ruvek".
[[nodiscard]] Result<types::MemoryRetrievalBundle> retrieve_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, const types::MemoryRetrievalRequest& request);
[[nodiscard]] Result<brain::BrainReadOutcome> brain_read_under_authority(MemoryCommandState& state,
                                                                         std::string_view captured_account_ref,
                                                                         std::string_view memory_id);
[[nodiscard]] Result<brain::BrainSearchOutcome> brain_search_under_authority(MemoryCommandState& state,
                                                                             std::string_view captured_account_ref,
                                                                             std::string_view query,
                                                                             std::uint64_t limit);
[[nodiscard]] Result<brain::BrainStatusOutcome> brain_status_under_authority(MemoryCommandState& state,
                                                                             std::string_view captured_account_ref);
[[nodiscard]] Result<node::NodeCounts> node_counts_under_authority(MemoryCommandState& state,
                                                                  std::string_view captured_account_ref);
[[nodiscard]] Result<node::ContextCardResult> build_context_card_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, const node::ContextCardRequest& request);
// Tier-1 capture with the node capture input of the lease (agent id
// normalized, the owner's device and runtime ids).
[[nodiscard]] Result<node::NodeCaptureResult> capture_node_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, std::string_view agent_id,
    std::string conversation_id, std::optional<std::string> message_id, std::optional<std::string> project_id,
    std::string source_kind, std::string text, std::vector<std::string> tags);
// A message an outside agent relayed, through the strict gate: source kind
// "talix_node.external_agent_key", no tags.
[[nodiscard]] Result<node::NodeCaptureResult> capture_external_node_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, std::string_view agent_id,
    std::string conversation_id, std::optional<std::string> message_id, std::optional<std::string> project_id,
    std::string text);
// Drops the tier-2 tasks queued from a deleted conversation of `agent_id`.
[[nodiscard]] Result<std::int64_t> drop_conversation_tier2_under_authority(MemoryCommandState& state,
                                                                          std::string_view captured_account_ref,
                                                                          std::string_view agent_id,
                                                                          std::string_view conversation_id);
// The agent's facts taken from one conversation's messages, and the changes
// a conversation's shown line makes to them (the count applied; a fact
// changed meanwhile is left for the next look).
[[nodiscard]] Result<std::vector<node::LineFact>> line_facts_under_authority(MemoryCommandState& state,
                                                                            std::string_view captured_account_ref,
                                                                            std::string_view agent_id,
                                                                            std::string_view conversation_id);
[[nodiscard]] Result<std::int64_t> apply_line_changes_under_authority(MemoryCommandState& state,
                                                                      std::string_view captured_account_ref,
                                                                      std::string_view agent_id,
                                                                      const std::vector<node::LineChange>& changes);
[[nodiscard]] Result<std::string> enqueue_tier2_under_authority(MemoryCommandState& state,
                                                                std::string_view captured_account_ref,
                                                                const node::Tier2Message& message);
[[nodiscard]] Result<std::optional<node::Tier2LeasedBatch>> lease_tier2_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref);
[[nodiscard]] Result<std::vector<node::Tier2ParsedCandidate>> finish_tier2_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, const Tier2BatchOutcome& outcome);
[[nodiscard]] Result<std::vector<node::NodeCaptureResult>> apply_tier2_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, const node::Tier2LeasedBatch& batch,
    const std::vector<node::Tier2ParsedCandidate>& candidates);
[[nodiscard]] Result<std::vector<hooks::MemoryContinuityEvent>> read_continuity_events_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref);
// The feed's position (see ledger::ContinuityFeedPosition) and the feed's
// events of the records written since an earlier position.
[[nodiscard]] Result<ledger::ContinuityFeedPosition> continuity_feed_position_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref);
[[nodiscard]] Result<std::vector<hooks::MemoryContinuityEvent>> read_continuity_events_since_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, const ledger::ContinuityFeedPosition& since);
// A mark that moves whenever the account's memory database may have changed:
// the session connection's identity, its PRAGMA data_version (commits of any
// other connection or process) and its own change count (this connection's
// writes). Equal marks mean nothing was written in between; a new
// connection never repeats an earlier one's mark. With it, the database
// file as SQLite names it (storage::commit_mark takes that name).
struct MemoryChangeMark {
    std::string mark;
    std::string file;
};
[[nodiscard]] Result<MemoryChangeMark> memory_change_mark_under_authority(MemoryCommandState& state,
                                                                          std::string_view captured_account_ref);
[[nodiscard]] Result<hooks::SignedMemoryContinuityEnvelope> sign_continuity_event_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, std::string_view event_id,
    const hooks::MemoryContinuitySigningContext& context, std::string_view key_id, crypto::ByteView signing_key);
// Only standard records: others are refused before any lock.
[[nodiscard]] Result<types::MemoryWriteOutcome> import_continuity_record_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, types::MemoryRecord record);
// Only sensitive records (refused before any lock otherwise) whose
// provenance names the bound account; written sealed.
[[nodiscard]] Result<types::MemoryWriteOutcome> write_sensitive_record_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, types::MemoryRecord record);

// The owner's record operations for a captured account: the revision of a
// record (none when there is none), the owner's mark and the owner's unseal.
[[nodiscard]] Result<std::optional<std::int64_t>> record_revision_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, std::string_view memory_id);
[[nodiscard]] Result<types::MemorySensitiveMarkOutcome> mark_record_sensitive_under_authority(
    MemoryCommandState& state, std::string_view captured_account_ref, std::string_view memory_id);
[[nodiscard]] Result<types::MemoryWriteOutcome> unseal_record_under_authority(MemoryCommandState& state,
                                                                              std::string_view captured_account_ref,
                                                                              std::string_view memory_id);

}  // namespace talix::memory::commands
