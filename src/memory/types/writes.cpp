#include "memory/types/writes.h"

#include <algorithm>

namespace talix::memory::types {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const MemoryRecordMutation*) {
    using M = MemoryRecordMutation;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&M::memory_id>("memoryId", Presence::optional),
        field<&M::kind>("kind", Presence::required),
        field<&M::title>("title", Presence::required),
        field<&M::markdown>("markdown", Presence::required),
        field<&M::data>("data", Presence::defaulted),
        field<&M::field_classification>("fieldClassification", Presence::required),
        field<&M::tags>("tags", Presence::defaulted),
        field<&M::links>("links", Presence::defaulted),
        field<&M::project_id>("projectId", Presence::optional),
        field<&M::thread_id>("threadId", Presence::optional),
        field<&M::confidence>("confidence", Presence::required),
        field<&M::fresh_until>("freshUntil", Presence::optional),
        field<&M::assertion_state>("assertionState", Presence::required),
        field<&M::correction_of>("correctionOf", Presence::optional),
        field<&M::tombstone>("tombstone", Presence::defaulted),
        field<&M::expected_revision>("expectedRevision", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryRecordMutation", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MemoryReceipt*) {
    using R = MemoryReceipt;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::receipt_id>("receiptId", Presence::required),
        field<&R::action>("action", Presence::required),
        field<&R::status>("status", Presence::required),
        field<&R::target_id>("targetId", Presence::optional),
        field<&R::input_hash>("inputHash", Presence::optional),
        field<&R::output_hash>("outputHash", Presence::optional),
        field<&R::proof>("proof", Presence::defaulted),
        field<&R::created_at>("createdAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryReceipt", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::EnumTable& enum_table(const ConflictRule*) {
    static constexpr std::string_view TEXTS[] = {"optimistic-revision-mismatch", "revision-hlc-device-event",
                                                 "event-id-content-hash-collision"};
    static constexpr dispatcher::EnumTable TABLE{"ConflictRule", TEXTS};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MemoryConflict*) {
    using C = MemoryConflict;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&C::conflict_id>("conflictId", Presence::required),
        field<&C::memory_id>("memoryId", Presence::required),
        field<&C::existing_event_id>("existingEventId", Presence::required),
        field<&C::incoming_event_id>("incomingEventId", Presence::required),
        field<&C::existing_revision>("existingRevision", Presence::required),
        field<&C::incoming_revision>("incomingRevision", Presence::required),
        field<&C::winner_event_id>("winnerEventId", Presence::required),
        field<&C::rule>("rule", Presence::required),
        field<&C::created_at>("createdAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryConflict", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

MemoryConflict event_collision_conflict(std::string conflict_id, const MemoryRecord& incoming,
                                        std::string created_at) {
    return MemoryConflict{
        .conflict_id = std::move(conflict_id),
        .memory_id = incoming.memory_id,
        .existing_event_id = incoming.event_id,
        .incoming_event_id = incoming.event_id,
        .existing_revision = 0,
        .incoming_revision = incoming.revision,
        .winner_event_id = incoming.event_id,
        .rule = ConflictRule::event_id_content_hash_collision,
        .created_at = std::move(created_at),
    };
}

void sort_conflicts_for_review(std::vector<MemoryConflict>& conflicts) {
    std::stable_sort(conflicts.begin(), conflicts.end(), [](const MemoryConflict& a, const MemoryConflict& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.conflict_id < b.conflict_id;
    });
}

const dispatcher::RecordTable& record_table(const MemoryWriteOutcome*) {
    using W = MemoryWriteOutcome;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&W::applied>("applied", Presence::required),
        field<&W::idempotent>("idempotent", Presence::required),
        field<&W::conflict_id>("conflictId", Presence::optional),
        field<&W::record>("record", Presence::required),
        field<&W::receipt>("receipt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryWriteOutcome", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

}  // namespace talix::memory::types
