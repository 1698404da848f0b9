// The scheduler's eight commands as the interface calls them: create, update,
// delete and enable or disable a schedule (each one immediate transaction
// with its continuity event, under the account-authority transition lock),
// run now, retry and cancel a run, and the snapshot; the validation of a
// schedule's definition; and the command table. Schedule changes, runs now
// and retries run in the dispatcher's scheduler lane, cancel and snapshot on
// its blocking pool; any thread that does not hold the transition lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "scheduler/state.h"
#include "scheduler/types.h"

namespace talix::scheduler::commands {

inline constexpr std::size_t MAX_TITLE_SCALARS = 200;
inline constexpr std::size_t MAX_PROMPT_SCALARS = 20000;
inline constexpr std::string_view TIME_ZONE = "Etc/UTC";

// Checks a schedule's definition before anything is opened or locked.
[[nodiscard]] Result<void> validate_input(std::string_view capability, const std::optional<std::string>& conversation_id,
                                          const std::optional<std::string>& prompt, std::string_view title,
                                          std::string_view rrule, std::string_view time_zone);

[[nodiscard]] Result<json::Ordered> create_schedule(SchedulerState& state, types::CreateScheduleInput input);
[[nodiscard]] Result<json::Ordered> update_schedule(SchedulerState& state, types::UpdateScheduleInput input);
[[nodiscard]] Result<json::Ordered> delete_schedule(SchedulerState& state, std::string schedule_id);
[[nodiscard]] Result<json::Ordered> set_schedule_state(SchedulerState& state, types::ScheduleStateInput input);
[[nodiscard]] Result<json::Ordered> run_schedule_now(SchedulerState& state, types::RunScheduleNowInput input);
[[nodiscard]] Result<json::Ordered> retry_schedule_run(SchedulerState& state, types::ScheduleRunInput input);
[[nodiscard]] Result<json::Ordered> cancel_schedule_run(SchedulerState& state, types::ScheduleRunInput input);
[[nodiscard]] Result<json::Ordered> read_scheduler_snapshot(SchedulerState& state);

[[nodiscard]] dispatcher::CommandTable command_table();

}  // namespace talix::scheduler::commands
