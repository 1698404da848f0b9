// The interface's plans commands (plans_list, plans_get, plans_save,
// plans_delete, plans_mark_picked_up). Each runs inside the account frame:
// the workspace initialised, the account transition lock held for the whole
// command, the active account read as the owner and asserted unchanged at
// the end. They run on the blocking pool, since a sign-in holds the
// transition lock across the network; they write no receipt and emit no
// event. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "dispatcher/command.h"
#include "plans/plan.h"

namespace talix::plans {

inline constexpr std::string_view PLAN_NO_LONGER_EXISTS = "That plan no longer exists.";
inline constexpr std::string_view PLAN_PICKED_UP_ELSEWHERE = "That plan was already picked up by another Coding session.";

[[nodiscard]] Result<std::vector<Plan>> plans_list();
[[nodiscard]] Result<std::optional<Plan>> plans_get(std::string plan_id);
[[nodiscard]] Result<Plan> plans_save(Plan plan);
[[nodiscard]] Result<void> plans_delete(std::string plan_id);
[[nodiscard]] Result<Plan> plans_mark_picked_up(std::string plan_id, std::string coding_session_id);

dispatcher::CommandTable command_table();

}  // namespace talix::plans
