// One write into the memory ledger and what became of it: the caller's
// mutation (a request record: unknown keys refused, an array of exactly 16
// values), the write outcome, a recorded conflict and the ledger's receipt.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "memory/types/enums.h"
#include "memory/types/record.h"

namespace talix::memory::types {

struct MemoryRecordMutation {
    std::optional<std::string> memory_id;  // none for a new record
    MemoryKind kind = MemoryKind::fact;
    std::string title;
    std::string markdown;
    json::Value data;
    MemoryFieldClassification field_classification = MemoryFieldClassification::restricted;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    double confidence = 0.0;
    std::optional<std::string> fresh_until;
    MemoryAssertionState assertion_state = MemoryAssertionState::active;
    std::optional<std::string> correction_of;
    bool tombstone = false;
    // Checked by the command, not the reader: a negative value reads.
    std::int64_t expected_revision = 0;

    friend bool operator==(const MemoryRecordMutation&, const MemoryRecordMutation&) = default;
};

const dispatcher::RecordTable& record_table(const MemoryRecordMutation*);

// The audit entry of one ledger action.
struct MemoryReceipt {
    std::string receipt_id;
    std::string action;  // one of the actions below
    std::string status;  // one of the statuses below
    std::optional<std::string> target_id;
    std::optional<std::string> input_hash;
    std::optional<std::string> output_hash;
    json::Value proof;  // objects keep their members in byte order
    std::string created_at;

    friend bool operator==(const MemoryReceipt&, const MemoryReceipt&) = default;
};

const dispatcher::RecordTable& record_table(const MemoryReceipt*);

namespace receipt_action {
inline constexpr std::string_view upserted = "memory.upserted";
inline constexpr std::string_view tombstoned = "memory.tombstoned";
inline constexpr std::string_view conflict = "memory.conflict";
inline constexpr std::string_view event_collision = "memory.event_collision";
inline constexpr std::string_view retrieve = "memory.retrieve";
inline constexpr std::string_view policy_update = "memory.policy.update";
inline constexpr std::string_view cognition_enqueue = "memory.cognition.enqueue";
// A failed or quarantined cognition job; a completed one names its kind
// (cognition_receipt_action).
inline constexpr std::string_view cognition_terminal = "memory.cognition.terminal";
}  // namespace receipt_action

namespace receipt_status {
inline constexpr std::string_view accepted = "accepted";
inline constexpr std::string_view conflict = "conflict";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view queued = "queued";
}  // namespace receipt_status

// The rule that decided a conflict.
enum class ConflictRule {
    optimistic_revision_mismatch,    // "optimistic-revision-mismatch"
    revision_hlc_device_event,       // "revision-hlc-device-event"
    event_id_content_hash_collision  // "event-id-content-hash-collision"
};
const dispatcher::EnumTable& enum_table(const ConflictRule*);

struct MemoryConflict {
    std::string conflict_id;
    std::string memory_id;
    std::string existing_event_id;
    std::string incoming_event_id;
    std::int64_t existing_revision = 0;
    std::int64_t incoming_revision = 0;
    std::string winner_event_id;
    ConflictRule rule = ConflictRule::optimistic_revision_mismatch;
    std::string created_at;

    friend bool operator==(const MemoryConflict&, const MemoryConflict&) = default;
};

const dispatcher::RecordTable& record_table(const MemoryConflict*);

// The conflict of an event id that arrived again with other content: the
// existing, incoming and winning event are all that id, the existing revision
// is 0, and the memory and incoming revision are the arriving record's.
[[nodiscard]] MemoryConflict event_collision_conflict(std::string conflict_id, const MemoryRecord& incoming,
                                                      std::string created_at);

// Conflicts as the owner reviews them: newest "createdAt" first (compared as
// bytes), equal times by ascending "conflictId".
void sort_conflicts_for_review(std::vector<MemoryConflict>& conflicts);

struct MemoryWriteOutcome {
    bool applied = false;
    bool idempotent = false;
    std::optional<std::string> conflict_id;
    MemoryRecord record;
    MemoryReceipt receipt;

    friend bool operator==(const MemoryWriteOutcome&, const MemoryWriteOutcome&) = default;
};

const dispatcher::RecordTable& record_table(const MemoryWriteOutcome*);

}  // namespace talix::memory::types
