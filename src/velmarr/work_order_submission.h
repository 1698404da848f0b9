// Work orders: one-shot instructions run as a batch of their own, either
// paired with a model of the other runtime family (Vantra) or fanned out by
// the native Delegate skill. A submission takes the governor's verdict, then
// the submission gate for its whole length; its store steps take the state
// lock alone inside it. The caller supplies the owner from the memory
// account lease and normalised attachments. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmarr/backends/usage.h"
#include "velmarr/runtime.h"
#include "velmarr/state/records.h"

namespace talix::velmarr {

inline constexpr std::string_view WORK_ORDER_ID_INVALID = "Velmarr work-order request identifier is invalid.";
inline constexpr std::string_view WORK_ORDER_MODE_INVALID = "Choose Vantra or Delegate for this work order.";
inline constexpr std::string_view WORK_ORDER_EMPTY = "A Velmarr work order needs an instruction or attachment.";
inline constexpr std::string_view DELEGATE_DISABLED = "Enable the native Delegate skill before starting a work order.";
inline constexpr std::string_view WORK_ORDER_WHILE_SWITCHING =
    "Velmarr is switching models; submit the work order when it finishes.";
inline constexpr std::string_view VANTRA_NO_PEER = "Vantra could not choose the second runtime family.";

// "Vantra" for the paired mode (stored "vantra", or an older "tandem" or
// "emerge"), "Delegate" for "delegate", else the mode as it is.
[[nodiscard]] std::string work_order_mode_label(std::string_view mode);

// The model that pairs with a seat on `model_id`: Codex's peer is the Fable
// Claude model unless its known remaining quota is below 6 (then Opus);
// Claude Code's peer is the Codex model; Grok CLI has none.
[[nodiscard]] std::optional<std::string> peer_model_for(std::string_view model_id,
                                                        const std::vector<ModelUsage>& usage_rows);

// The text that runs in place of a work order's turn: the mode's preamble,
// a blank line and the instruction. The paired mode needs a peer model.
[[nodiscard]] Result<std::string> work_order_instruction(std::string_view mode, std::string_view instruction,
                                                         std::string_view model_id,
                                                         const std::optional<std::string>& peer_model_id);

// The checks made before anything is read: the request identifier (a UUID)
// and the mode ("vantra" or "delegate", exactly).
[[nodiscard]] Result<void> check_work_order_request(std::string_view request_id, std::string_view mode);

// Queues a work order on the owner's session and starts it when the
// session is free: "duplicate", "queued" or "started" with the queue length
// (0 for "started").
[[nodiscard]] Result<VelmarrSubmissionResult> submit_work_order(VelmarrRuntime& runtime,
                                                                std::string_view owner_account_ref,
                                                                std::string_view session_id, std::string_view mode,
                                                                std::string_view instruction,
                                                                const std::vector<VelmarrAttachment>& attachments,
                                                                std::string_view request_id);

// The same for the signed-in account.
[[nodiscard]] Result<VelmarrSubmissionResult> submit_work_order_for_active_account(
    VelmarrRuntime& runtime, std::string_view session_id, std::string_view mode, std::string_view instruction,
    const std::vector<VelmarrAttachment>& attachments, std::string_view request_id);

}  // namespace talix::velmarr
