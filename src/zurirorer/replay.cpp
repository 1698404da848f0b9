#include "zurirorer/replay.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/sqlite.h"
#include "zurirorer/schema.h"

namespace talix::zurirorer {

namespace {

bool is_open(WorkLifecycleState state) {
    return state == WorkLifecycleState::never_started || state == WorkLifecycleState::active ||
           state == WorkLifecycleState::waiting || state == WorkLifecycleState::blocked;
}

void claim_seen(WorkSnapshot& snapshot) {
    if (snapshot.evidence == EvidenceState::unverified) snapshot.evidence = EvidenceState::claimed;
}

// Applies one event's body; `claims` holds the ids of the claims and
// terminal reports folded so far.
void apply_event(WorkSnapshot& s, std::set<std::string, std::less<>>& claims, const WorkEvent& event) {
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, body::LifecycleObserved>) {
                if (is_open(s.lifecycle)) s.lifecycle = b.state;
            } else if constexpr (std::is_same_v<B, body::ObservationLost>) {
                s.observation = ObservationState::lost;
            } else if constexpr (std::is_same_v<B, body::ObservationRestored>) {
                s.observation = ObservationState::observed;
            } else if constexpr (std::is_same_v<B, body::InterruptRequested>) {
                s.interrupt_requested = true;
                s.interrupt_acknowledged = false;
            } else if constexpr (std::is_same_v<B, body::InterruptAcknowledged>) {
                s.interrupt_requested = false;
                s.interrupt_acknowledged = true;
                if (b.cancelled && is_open(s.lifecycle)) s.lifecycle = WorkLifecycleState::cancelled;
            } else if constexpr (std::is_same_v<B, body::EvidenceClaimed>) {
                claims.insert(event.event_id);
                claim_seen(s);
            } else if constexpr (std::is_same_v<B, body::EvidenceVerdict>) {
                if (event.authority_kind == EventAuthorityKind::independent_verifier &&
                    claims.contains(b.claim_event_id)) {
                    s.evidence = b.verdict == EvidenceVerdict::verified ? EvidenceState::verified
                                                                         : EvidenceState::rejected;
                } else {
                    claim_seen(s);
                }
            } else {
                claims.insert(event.event_id);
                if (is_open(s.lifecycle)) {
                    s.lifecycle = lifecycle_of(b.outcome);
                    s.terminal_receipt = event.terminal_receipt;
                }
                claim_seen(s);
            }
        },
        event.event.value);
}

}  // namespace

Result<WorkSnapshot> reduce_work_events(std::string_view owner_account_ref, std::string_view work_id,
                                        std::span<const WorkEvent> events) {
    std::vector<const WorkEvent*> ordered;
    ordered.reserve(events.size());
    for (const auto& event : events) ordered.push_back(&event);
    std::stable_sort(ordered.begin(), ordered.end(), [](const WorkEvent* a, const WorkEvent* b) {
        if (a->local_sequence != b->local_sequence) return a->local_sequence < b->local_sequence;
        return a->event_id < b->event_id;
    });

    WorkSnapshot snapshot;
    snapshot.owner_account_ref = std::string(owner_account_ref);
    snapshot.work_id = std::string(work_id);
    std::int64_t previous = 0;
    std::set<std::string, std::less<>> claims;
    for (const WorkEvent* event : ordered) {
        if (event->owner_account_ref != owner_account_ref || event->work_id != work_id)
            return fail(std::string(REPLAY_CROSSED_BOUNDARY));
        if (event->local_sequence <= previous) return fail(std::string(SEQUENCE_NOT_INCREASING));
        apply_event(snapshot, claims, *event);
        snapshot.last_local_sequence = event->local_sequence;
        snapshot.last_event_id = event->event_id;
        previous = event->local_sequence;
    }
    return snapshot;
}

Result<WorkSnapshot> replay_work_events(storage::Connection& db, std::string_view owner_account_ref,
                                        std::string_view work_id) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM zurirorer_work_events WHERE owner_account_ref = ?1 AND work_id = ?2 "
        "ORDER BY local_sequence ASC",
        EVENT_COLUMNS);
    const auto events = TRY(db.query_all_cached(sql, event_from_row, owner_account_ref, work_id));
    return reduce_work_events(owner_account_ref, work_id, events);
}

}  // namespace talix::zurirorer
