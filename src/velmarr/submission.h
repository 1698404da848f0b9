// Turn submission: one user message to one session of the owner, answered
// as a duplicate, queued, started now, or steered in place of the running
// turn. Serialised across sessions by the submission gate; the store steps
// take the state lock alone inside it. The caller supplies the owner from
// the memory account lease. Any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmarr/runtime.h"
#include "velmarr/state/records.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

inline constexpr std::size_t QUEUED_TURN_LIMIT = 64;

// Parses the request identifier (any standard UUID form, surrounding white
// space allowed) and submits.
[[nodiscard]] Result<VelmarrSubmissionResult> submit_turn(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                          std::string_view session_id, std::string_view text,
                                                          const std::vector<VelmarrAttachment>& attachments,
                                                          std::string_view disposition, std::string_view request_id);

// Submits a turn whose request identifier the caller has checked, with the
// execution seat it planned when there is one: a seat is honoured only while
// the session would still choose the same model and runtime, and only an
// idle or resting session takes such a turn.
[[nodiscard]] Result<VelmarrSubmissionResult> submit_turn_with_validated_request_id(
    VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id, std::string_view text,
    const std::vector<VelmarrAttachment>& attachments, std::string_view disposition, std::string_view request_id,
    const std::optional<VelmarrExecutionSelection>& selection);

}  // namespace talix::velmarr
