// The signed-in account's plans in the `plans` table of the application
// database: one row per (owner, id) holding the plan's compact JSON. The
// store normalises and checks a plan on save and merges it with the stored
// one (creation time, pick-up fields and the picked-up status are kept).
// Every operation creates the table first. Runs on the caller's thread with
// the caller's connection; callers hold the account transition lock, which
// keeps two saves of one plan apart (commands.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "plans/plan.h"

namespace talix::storage {
class Connection;
}

namespace talix::plans {

inline constexpr std::string_view PLAN_ID_INVALID = "A plan needs a valid identifier.";
inline constexpr std::string_view PLAN_TITLE_INVALID = "A plan title must contain 1 to 120 characters.";
inline constexpr std::string_view PLAN_BODY_EMPTY = "A plan body cannot be empty.";
inline constexpr std::string_view PLAN_SOURCE_UNSUPPORTED = "This plan source is not supported yet.";
inline constexpr std::string_view PLAN_STATUS_UNSUPPORTED = "A plan has an unsupported status.";
inline constexpr std::string_view PLAN_SOURCE_VELMARR = "velmarr-chat";
inline constexpr std::size_t MAX_PLAN_TITLE_CHARS = 120;

// Whether `id`, trimmed, is a UUID: 32 hex digits of either case, bare or
// hyphenated 8-4-4-4-12; the hyphenated form also in braces or after
// "urn:uuid:". Pure.
[[nodiscard]] bool is_plan_id(std::string_view id);

// Milliseconds since the epoch of the system clock, 0 before the epoch.
[[nodiscard]] std::int64_t plan_clock_now();

[[nodiscard]] Result<void> ensure_plans_table(storage::Connection& db);

// The owner's plans, most recently saved first; one unreadable row fails the
// whole list ("Saved plan is invalid: ...").
[[nodiscard]] Result<std::vector<Plan>> list_for(storage::Connection& db, std::string_view owner);
// The plan stored under exactly `id`, or none.
[[nodiscard]] Result<std::optional<Plan>> get_for(storage::Connection& db, std::string_view owner, std::string_view id);
// Trims, merges with the stored plan, checks and upserts; the plan as stored.
// `now` is the save time (plan_clock_now in production).
[[nodiscard]] Result<Plan> save_for(storage::Connection& db, std::string_view owner, Plan plan);
[[nodiscard]] Result<Plan> save_for_at(storage::Connection& db, std::string_view owner, Plan plan, std::int64_t now);

}  // namespace talix::plans
