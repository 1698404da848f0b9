// The runtime's operations as the interface's commands ask for them: for the
// account signed in now, whose owner reference comes from the memory
// account lease. Submission and steering take the submission gate before
// the lease (the runtime's lock order); the status report reads the store
// in the store-step frame and probes the tools after it. Any thread; the
// status report and the interrupt can take seconds (tool probes, a bounded
// stop).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "velmarr/routing.h"
#include "velmarr/runtime.h"
#include "velmarr/state/records.h"

namespace talix::velmarr {

inline constexpr std::string_view STOPPED_AT_YOUR_REQUEST = "Stopped at your request";
inline constexpr std::string_view SUPERSEDED_BY_STEER = "Superseded by your queued steer";

// The signed-in account's owner reference, read under the account lease.
[[nodiscard]] Result<std::string> active_owner(VelmarrRuntime& runtime);

[[nodiscard]] Result<VelmarrSubmissionResult> submit_turn_for_active_account(
    VelmarrRuntime& runtime, std::string_view session_id, std::string_view text,
    const std::vector<VelmarrAttachment>& attachments, std::string_view disposition, std::string_view request_id);
// A new user turn queued under a fresh request identifier.
[[nodiscard]] Result<void> send_turn_for_active_account(VelmarrRuntime& runtime, std::string_view session_id,
                                                        std::string_view text,
                                                        const std::vector<VelmarrAttachment>& attachments);
// Runs one waiting turn now, interrupting the session's run when it works.
[[nodiscard]] Result<VelmarrSubmissionResult> steer_queued_turn_for_active_account(VelmarrRuntime& runtime,
                                                                                   std::string_view session_id,
                                                                                   std::string_view request_id);
[[nodiscard]] Result<void> cancel_background_job_for_active_account(VelmarrRuntime& runtime,
                                                                    std::string_view session_id,
                                                                    std::string_view job_id);
[[nodiscard]] Result<void> interrupt_session_for_active_account_with_summary(VelmarrRuntime& runtime,
                                                                             std::string_view session_id,
                                                                             std::string_view summary);

// The status report (BrainStatus): never fails; without a signed-in account
// or a readable store it reports the defaults.
[[nodiscard]] json::Ordered velmarr_status_blocking(VelmarrRuntime& runtime,
                                                    const std::optional<std::string>& session_id);
// Switches the "delegate" skill for the signed-in account and answers the
// delegation summary.
[[nodiscard]] Result<VelmarrDelegateStatus> set_delegate_enabled_for_active_account(VelmarrRuntime& runtime,
                                                                                    bool enabled);

}  // namespace talix::velmarr
