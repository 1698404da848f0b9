// The reduced state of one unit of recorded work, as the work-event ledger
// replays it for an account. The ledger's events are not recorded yet, so
// every work reads as a new workspace has it: never started, unverified,
// observed, no interrupt, sequence 0. On the caller's connection and thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::zurirorer {

enum class WorkLifecycleState { never_started, active, waiting, blocked, succeeded, failed, cancelled };
enum class EvidenceState { unverified, claimed, verified, rejected };
enum class ObservationState { observed, lost };

struct WorkSnapshot {
    WorkLifecycleState lifecycle = WorkLifecycleState::never_started;
    EvidenceState evidence = EvidenceState::unverified;
    ObservationState observation = ObservationState::observed;
    bool interrupt_requested = false;
    bool interrupt_acknowledged = false;
    std::int64_t last_local_sequence = 0;
};

// Upper-camel-case names: "NeverStarted", "Unverified", "Observed", ...
[[nodiscard]] std::string_view state_name(WorkLifecycleState state);
[[nodiscard]] std::string_view state_name(EvidenceState state);
[[nodiscard]] std::string_view state_name(ObservationState state);

// Checks the account reference and the work id (trimmed, 1 to 200 bytes, no
// control character; errors name the field) and replays the work's events.
// Nothing is recorded yet, so a valid request reads the default snapshot.
[[nodiscard]] Result<WorkSnapshot> read_work_snapshot(storage::Connection& db, std::string_view owner_account_ref,
                                                      std::string_view work_id);

}  // namespace talix::zurirorer
