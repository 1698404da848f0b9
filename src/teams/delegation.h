// The Teams delegation engine's writes to the account's document: claiming
// seats for a batch of tasks (consent, seats, delegations "assigned", one
// begun and live attempt per request, in one transaction), a run's state
// changes, its finish (evidence and delegation in one transaction) and its
// terminal outcome entry.
//
// Lock order: teams_state_write_lock (commands.h) first, then the
// account-authority transition lock, then the live set's mutex
// (performance.h). assign_team_tasks, update_delegation_state and
// append_terminal_outcome take the first two themselves and fence their
// work by the captured authority; the `_for` and finish steps rely on their
// caller holding both. No lock is held while a seat's tool runs. Any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "base/result.h"
#include "teams/performance.h"
#include "teams/state.h"
#include "teams/task_request.h"

namespace talix::storage {
class Connection;
}

namespace talix::teams {

// One claimed attempt, owned by the one worker that runs it. Dropping it
// releases its live registration.
struct OwnedTeamAttempt {
    accounts::authority::ActiveAccountAuthority authority;
    std::string attempt_id;
    TeamTaskExecutionRequest request;  // its role contract is the seat's current role
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<performance::LiveAttempt> live;
};

struct TeamAssignment {
    TeamsState state;  // as stored
    std::vector<OwnedTeamAttempt> attempts;  // one per request, in order
};

inline constexpr std::string_view TEAM_MISSING = "The selected team no longer exists.";
inline constexpr std::string_view SEAT_MISSING = "The selected Teams seat no longer exists.";
inline constexpr std::string_view SEAT_CHANGED = "The seat runtime or model changed. Reload before dispatch.";
inline constexpr std::string_view SEAT_TASK_MISSING = "The selected Teams seat no longer has that task.";
inline constexpr std::string_view SEAT_BUSY = "A selected Teams seat is already busy.";
inline constexpr std::string_view REGISTER_FAILED = "Could not register Teams attempts.";
inline constexpr std::string_view ASSIGNMENT_COMMIT_FAILED = "Could not commit Teams assignment evidence.";
inline constexpr std::string_view FINISH_BEGIN_FAILED = "Could not finish Teams attempt.";
inline constexpr std::string_view FINISH_COMMIT_FAILED = "Could not commit Teams result.";
inline constexpr std::string_view OUTCOME_COORDINATION_UNAVAILABLE =
    "Teams outcome ledger coordination is unavailable.";
inline constexpr std::string_view OUTCOME_TEAM_MISSING = "The outcome's team no longer exists.";
inline constexpr std::string_view OUTCOME_AGENT_MISSING = "The outcome's agent no longer exists.";
inline constexpr std::string_view OUTCOME_DELEGATION_MISSING = "The outcome's delegation no longer exists.";
inline constexpr std::string_view OUTCOME_NEEDS_FINISH = "A terminal outcome needs a finish time.";

// What the seat workers waited, in total since start, for
// teams_state_write_lock (the running mark, the finish and the outcome):
// the benchmark's measure of how much the one lock serialises a batch.
[[nodiscard]] std::chrono::nanoseconds seat_lock_wait_total();
// Takes teams_state_write_lock for a seat worker, adding the wait to the
// total above.
[[nodiscard]] Result<PoisonableMutex::Guard> lock_for_seat(std::string_view poisoned);

// The consent message for the labels of unacknowledged hosts.
[[nodiscard]] std::string consent_message(const std::vector<std::string>& labels);

// Called just before the final authority fence (tests move the authority
// there).
using BeforeFence = std::function<void()>;

// Claims the seats of 1 to 64 requests with no seat twice (the callers check).
[[nodiscard]] Result<TeamAssignment> assign_team_tasks(const std::vector<TeamTaskExecutionRequest>& requests,
                                                       const BeforeFence& before_fence = {});

[[nodiscard]] Result<TeamsState> update_delegation_state_for(storage::Connection& db, std::string_view owner,
                                                             std::string_view team_id, std::string_view agent_id,
                                                             std::string_view task_id, std::string_view state,
                                                             std::optional<TeamAgentSnapshot> snapshot,
                                                             std::optional<std::string> blocked_reason);
[[nodiscard]] Result<TeamsState> update_delegation_state(const OwnedTeamAttempt& attempt, std::string_view team_id,
                                                         std::string_view agent_id, std::string_view task_id,
                                                         std::string_view state,
                                                         std::optional<TeamAgentSnapshot> snapshot,
                                                         std::optional<std::string> blocked_reason);
// Finish evidence and the settled delegation in one BEGIN IMMEDIATE
// transaction.
[[nodiscard]] Result<TeamsState> finish_team_attempt(storage::Connection& db, std::string_view owner,
                                                     std::string_view attempt_id,
                                                     const TeamTaskExecutionRequest& request,
                                                     std::string_view delegation_state,
                                                     const Result<TeamAgentSnapshot>& run_result,
                                                     std::optional<std::uint64_t> wall_time_ms);
[[nodiscard]] Result<TeamsState> append_terminal_outcome(const OwnedTeamAttempt& attempt,
                                                         const TeamTaskExecutionRequest& request,
                                                         std::string_view outcome,
                                                         const TeamAgentSnapshot* snapshot,
                                                         const std::optional<std::string>& error);

}  // namespace talix::teams
