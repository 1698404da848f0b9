// Running seat tasks: the seat run proper (request bounds, prompt, the
// tool's process, its output as a typed snapshot), the worker body that runs
// one claimed attempt and records its course, and the two commands that
// start them: execute_team_task (one task, answered with its snapshot when
// the seat ends) and dispatch_team_tasks (up to 64, answered at once; each
// seat reports through "teams://delegation-progress").
//
// Both commands claim on the "teams-state" lane (quick database work) and
// run every seat on a thread Teams owns (seat_process.h). The worker takes
// teams_state_write_lock, then the transition lock, only around recording
// its finish; no lock is held while a tool runs. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/completion.h"
#include "teams/delegation.h"
#include "teams/seat_process.h"
#include "teams/state.h"
#include "teams/task_request.h"

namespace talix::teams {

inline constexpr std::string_view DELEGATION_PROGRESS_EVENT = "teams://delegation-progress";
inline constexpr std::string_view BATCH_SIZE_INVALID = "Choose between 1 and 64 ready Teams seats to delegate.";
inline constexpr std::string_view SEAT_TWICE = "Each seat can receive only one task in a delegation batch.";
inline constexpr std::string_view TASK_INVALID =
    "The Teams task is missing a valid team, seat, runtime, instruction, or working directory.";
inline constexpr std::string_view NON_TEXT_OUTPUT =
    "The runtime returned non-text output instead of a typed snapshot. Retry after checking the CLI version.";
inline constexpr std::string_view EVIDENCE_COORDINATION_UNAVAILABLE = "Teams evidence coordination unavailable.";
inline constexpr std::string_view WORKER_STOPPED =
    "The Teams runtime worker stopped unexpectedly; its unfinished attempt remains recorded.";
inline constexpr std::size_t MAX_DISPATCH_BATCH = 64;

// A progress report of one run: the state just written, the document that
// write stored, and the outcome ledger's refusal on the final report.
using ProgressNotifier =
    std::function<void(const TeamTaskExecutionRequest& request, std::string_view state, const TeamsState& document,
                       const std::optional<std::string>& ledger_error)>;

// The compact payload of one progress event, keys in their fixed order.
[[nodiscard]] json::Ordered delegation_progress_payload(const TeamTaskExecutionRequest& request,
                                                        std::string_view state, const TeamsState& document,
                                                        const std::optional<std::string>& ledger_error);

// The request's bounds (bytes, trimmed except the working directory).
[[nodiscard]] Result<void> check_task_request(const TeamTaskExecutionRequest& request);
// Runs the seat's tool and reads its snapshot; writes nothing itself
// (`started` is told the tool's pid).
[[nodiscard]] Result<TeamAgentSnapshot> execute_team_task_inner(const TeamTaskExecutionRequest& request,
                                                                const SeatStarted& started = {});
// The worker body of one claimed attempt; consumes it.
[[nodiscard]] Result<TeamAgentSnapshot> run_owned_team_task(OwnedTeamAttempt attempt,
                                                            const ProgressNotifier& notify);

// The commands.
void execute_team_task(TeamTaskExecutionRequest request, dispatcher::Completion done);
// The dispatch in its two steps: the batch's checks (size, no seat twice,
// before anything is read) and its claim; then one seat thread per claimed
// attempt, each reporting through `app`.
[[nodiscard]] Result<TeamAssignment> claim_dispatch_batch(const std::vector<TeamTaskExecutionRequest>& requests);
void start_dispatch_workers(std::vector<OwnedTeamAttempt> attempts, std::shared_ptr<dispatcher::AppHandle> app);
// The command: claims, answers with the stored document, and only then
// starts the workers, so the page has the claimed document before the first
// progress event of the batch.
void dispatch_team_tasks(std::vector<TeamTaskExecutionRequest> requests, std::shared_ptr<dispatcher::AppHandle> app,
                         dispatcher::Completion done);

}  // namespace talix::teams
