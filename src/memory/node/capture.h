// The input and outcome of a profile-fact capture, and the pure parts of the
// candidate write: the runtime-prompt screen, kinds, confidences, derived
// ids and the record itself. The store operations that use them are methods
// of the memory store. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/node/candidates.h"
#include "memory/types/enums.h"
#include "memory/types/record.h"

namespace talix::memory::node {

struct NodeCaptureInput {
    std::string account_principal_id;
    std::string origin_device_id;
    std::string runtime_id;
    std::string agent_id;
    std::string conversation_id;
    std::string source_kind;
    std::string text;
    std::vector<std::string> labels;
    std::string created_at;
    std::optional<std::string> message_id;
    std::optional<std::string> project_id;
};

enum class NodeCaptureStatus { Captured, Skipped, Blocked, Failed };
[[nodiscard]] std::string_view to_text(NodeCaptureStatus status);

struct NodeCaptureResult {
    std::string reason;
    std::optional<std::string> memory_id;
    std::optional<std::string> key;
    NodeCaptureStatus status = NodeCaptureStatus::Skipped;
    friend bool operator==(const NodeCaptureResult&, const NodeCaptureResult&) = default;
};

namespace capture_reason {
inline constexpr std::string_view NOT_MEMORY_WORTHY = "not_memory_worthy";
inline constexpr std::string_view INVALID_CANDIDATE = "invalid_candidate";
inline constexpr std::string_view USER_SUPPRESSED = "user_suppressed_profile_fact";
inline constexpr std::string_view NAME_REQUIRES_USER = "preferred_name_requires_user_statement";
inline constexpr std::string_view DUPLICATE = "duplicate_noop";
inline constexpr std::string_view EXISTING_SUPPRESSED = "existing_fact_suppressed";
inline constexpr std::string_view OLDER_EVIDENCE = "older_evidence_preserves_current_fact";
inline constexpr std::string_view STRONGER_EVIDENCE = "stronger_existing_evidence_preserved";
// The ledger kept its stored revision (a conflict or a collision): nothing
// was captured.
inline constexpr std::string_view LEDGER_NOT_APPLIED = "ledger_write_not_applied";
// The key or the value holds a credential: it is never stored as a fact.
inline constexpr std::string_view SECRET_OR_CREDENTIAL = "secret_or_credential";
}  // namespace capture_reason

// The ledger's title limit in bytes; a fact's title is cut to it on a
// character boundary, its value keeps the whole text in the record's data.
inline constexpr std::size_t PROFILE_FACT_TITLE_BYTES = 160;

inline constexpr std::string_view PROFILE_FACT_PREFIX = "profile_fact:";
inline constexpr std::string_view PROFILE_FACT_UPDATED_EVENT = "profile.fact.updated";
inline constexpr std::string_view PROFILE_MEMORY_SKIPPED_EVENT = "profile.memory.skipped";
inline constexpr std::string_view PROFILE_MEMORY_BLOCKED_EVENT = "profile.memory.blocked";
inline constexpr std::string_view AGENT_RECORDED_FACT_EDGE = "agent_recorded_profile_fact";

// Starts (after leading white space, ASCII case ignored) with an agent
// runtime's prompt header, or holds one of the Ondova prompt lines after a
// line break.
[[nodiscard]] bool looks_like_agent_runtime_prompt(std::string_view text);
[[nodiscard]] types::MemoryKind canonical_kind(std::string_view key, std::string_view kind_hint);
// "high" 0.9, "low" 0.3, anything else 0.7.
[[nodiscard]] double confidence_number(std::string_view label);

// The event id of revision `revision` of the fact `key` with `value`:
// "profile-fact:" and the SHA-256 of "<key>:<revision>:<value>", 77 bytes
// whatever the key's length. A fact returning to an earlier value gets a new
// id, since its revision differs. The backup merge derives its ids here too.
[[nodiscard]] std::string profile_fact_event_id(std::string_view key, std::string_view value, std::int64_t revision);
[[nodiscard]] std::string profile_fact_receipt_id(std::string_view event_id, std::string_view conversation_id,
                                                  std::string_view agent_id);
[[nodiscard]] std::string skip_event_id(const NodeCaptureInput& input, std::string_view reason);
[[nodiscard]] std::string block_event_id(const NodeCaptureInput& input);

// The profile-fact record of key `key` (already safe) and value `value`
// replacing `stored` (none for a new fact), written at `updated_at` with
// evidence captured at `captured_at`.
[[nodiscard]] types::MemoryRecord build_profile_fact_record(const NodeCaptureInput& input,
                                                            const NodeMemoryCandidate& candidate,
                                                            std::string_view key, std::string_view value,
                                                            const std::optional<types::MemoryRecord>& stored,
                                                            std::string_view captured_at,
                                                            std::string_view updated_at);

}  // namespace talix::memory::node
