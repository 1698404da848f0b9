#include "zurirorer/work_snapshot.h"

#include "common/account_ref.h"

namespace talix::zurirorer {

std::string_view state_name(WorkLifecycleState state) {
    switch (state) {
        case WorkLifecycleState::never_started: return "NeverStarted";
        case WorkLifecycleState::active: return "Active";
        case WorkLifecycleState::waiting: return "Waiting";
        case WorkLifecycleState::blocked: return "Blocked";
        case WorkLifecycleState::succeeded: return "Succeeded";
        case WorkLifecycleState::failed: return "Failed";
        case WorkLifecycleState::cancelled: return "Cancelled";
    }
    return "NeverStarted";
}

std::string_view state_name(EvidenceState state) {
    switch (state) {
        case EvidenceState::unverified: return "Unverified";
        case EvidenceState::claimed: return "Claimed";
        case EvidenceState::verified: return "Verified";
        case EvidenceState::rejected: return "Rejected";
    }
    return "Unverified";
}

std::string_view state_name(ObservationState state) {
    return state == ObservationState::lost ? "Lost" : "Observed";
}

Result<WorkSnapshot> read_work_snapshot(storage::Connection&, std::string_view owner_account_ref,
                                        std::string_view work_id) {
    if (auto valid = common::validate_account_ref(owner_account_ref); !valid)
        return fail(valid.error());
    const auto first = work_id.find_first_not_of(" \t\n\r\f\v");
    const auto last = work_id.find_last_not_of(" \t\n\r\f\v");
    const std::string_view trimmed = first == std::string_view::npos ? std::string_view() : work_id.substr(first, last - first + 1);
    if (trimmed.empty()) return fail("workId is required");
    if (trimmed.size() > 200) return fail("workId must be at most 200 bytes");
    for (const unsigned char c : trimmed)
        if (c < 0x20 || c == 0x7f) return fail("workId must not contain control characters");
    return WorkSnapshot{};
}

}  // namespace talix::zurirorer
