// The queue, work-order, job and conversation reads and edits of one
// session for the signed-in account: list, rewrite and delete pending turns,
// list work orders and background jobs, poll events and page the
// transcript. Each runs one store step in the frame (frame.h); edits write
// the document before they return and put the old store back when the write
// fails. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/state/conversation.h"
#include "velmarr/state/records.h"
#include "velmarr/work_order_submission.h"

namespace talix::velmarr::commands {

inline constexpr std::string_view QUEUED_TURN_ID_INVALID = "Velmarr queued-turn request identifier is invalid.";
inline constexpr std::string_view QUEUED_TURN_GONE = "The queued Velmarr turn is no longer pending.";

using velmarr::work_order_instruction;

[[nodiscard]] Result<std::vector<VelmarrQueuedTurn>> list_queued_turns(VelmarrStateAccess& access,
                                                                       std::string_view session_id);
[[nodiscard]] Result<VelmarrQueuedTurn> update_queued_turn(VelmarrStateAccess& access, std::string_view session_id,
                                                           std::string_view request_id, std::string_view text);
[[nodiscard]] Result<void> delete_queued_turn(VelmarrStateAccess& access, std::string_view session_id,
                                              std::string_view request_id);
// Newest `createdAt` first; equal times in stored order.
[[nodiscard]] Result<std::vector<VelmarrWorkOrder>> list_work_orders(VelmarrStateAccess& access,
                                                                     std::string_view session_id);
[[nodiscard]] Result<std::vector<BackgroundJob>> list_background_jobs(VelmarrStateAccess& access,
                                                                      std::string_view session_id);
[[nodiscard]] Result<std::vector<json::Value>> events_for_active_account(VelmarrStateAccess& access,
                                                                         std::string_view session_id,
                                                                         std::uint64_t after_seq);
[[nodiscard]] Result<VelmarrTranscriptPage> transcript_page_for_active_account(
    VelmarrStateAccess& access, std::string_view session_id, std::optional<std::uint64_t> before_seq);

}  // namespace talix::velmarr::commands
