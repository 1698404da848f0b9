#include "teams/execution.h"

#include <fmt/format.h>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "storage/sqlite.h"
#include "teams/commands.h"
#include "teams/dispatch_consent.h"
#include "teams/runtime_command.h"
#include "teams/seat_leftovers.h"
#include "teams/seat_process.h"
#include "teams/snapshot.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::teams {

namespace auth = accounts::authority;

namespace {

bool trimmed_between(std::string_view text, std::size_t limit) {
    const auto trimmed = unicode::trim_whitespace(text);
    return !trimmed.empty() && trimmed.size() <= limit;
}

std::string seat_failure(const TeamTaskExecutionRequest& request, std::string_view reason) {
    return fmt::format("{} failed because {}. Run `{}` on that host, fix what it reports, then retry.",
                       request.runtime_label, reason, runtime_verify_command(request.runtime_kind));
}

bool snapshot_done(const Result<TeamAgentSnapshot>& result) {
    return result && result->summary.status == RuntimeSnapshotStatus::done;
}

std::optional<std::uint64_t> elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    if (elapsed.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(elapsed.count());
}

// Step 7 of the worker: both locks, the attempt's authority around the
// finish; the later check wins over the finish's own result.
Result<TeamsState> record_finish(const OwnedTeamAttempt& attempt, std::string_view delegation_state,
                                 const Result<TeamAgentSnapshot>& run_result, std::optional<std::uint64_t> wall_ms) {
    auto lock = lock_for_seat(EVIDENCE_COORDINATION_UNAVAILABLE);
    if (!lock) return fail(std::string(EVIDENCE_COORDINATION_UNAVAILABLE));
    auto root = TRY(workspace::workspace_root());
    auto transition = TRY(auth::transition());
    auto db = TRY(workspace::open_database(root));
    TRY(auth::assert_unchanged(db, attempt.authority));
    Result<TeamsState> finished = finish_team_attempt(db, attempt.authority.owner_account_ref, attempt.attempt_id,
                                                      attempt.request, delegation_state, run_result, wall_ms);
    if (auto fence = auth::assert_unchanged(db, attempt.authority); !fence) return fail(fence.error());
    return finished;
}

void ignore_progress(const TeamTaskExecutionRequest&, std::string_view, const TeamsState&,
                     const std::optional<std::string>&) {}

}  // namespace

json::Ordered delegation_progress_payload(const TeamTaskExecutionRequest& request, std::string_view state,
                                          const TeamsState& document, const std::optional<std::string>& ledger_error) {
    json::Ordered payload = json::Ordered::object();
    payload["teamId"] = request.team_id;
    payload["agentId"] = request.agent_id;
    payload["taskId"] = request.task_id;
    payload["state"] = std::string(state);
    json::Ordered teams_state;
    to_json(teams_state, with_dispatch_authorities(document));
    payload["teamsState"] = std::move(teams_state);
    payload["ledgerError"] = ledger_error ? json::Ordered(*ledger_error) : json::Ordered(nullptr);
    return payload;
}

Result<void> check_task_request(const TeamTaskExecutionRequest& request) {
    const bool ok = trimmed_between(request.team_id, 160) && trimmed_between(request.agent_id, 160) &&
                    trimmed_between(request.task_id, 160) && trimmed_between(request.task_title, 160) &&
                    trimmed_between(request.runtime_label, 160) && trimmed_between(request.model_id, 160) &&
                    trimmed_between(request.runtime_id, 240) && trimmed_between(request.instruction, 20'000) &&
                    request.working_directory.size() <= 2'000;
    if (!ok) return fail(std::string(TASK_INVALID));
    return {};
}

Result<TeamAgentSnapshot> execute_team_task_inner(const TeamTaskExecutionRequest& request,
                                                  const SeatStarted& started) {
    TRY(check_task_request(request));
    const std::string prompt = snapshot_prompt(request);
    auto built = TRY(build_team_runtime_command_with_binary(request, prompt, std::nullopt));
    auto ran = run_seat_process(std::move(built.command), std::move(built.standard_input),
                                std::chrono::milliseconds(2000), started);
    if (!ran) {
        return fail(fmt::format("{} could not start ({}). Verify the CLI with `{}` and try again.",
                                request.runtime_label, ran.error(), runtime_verify_command(request.runtime_kind)));
    }
    if (!ran->status.success()) {
        if (ran->status.code() == 127) return fail(seat_failure(request, "the CLI was not found on the selected host"));
        if (ran->stderr_mentions_auth) return fail(seat_failure(request, "the runtime rejected its authentication"));
        return fail(seat_failure(request, "the runtime exited before returning a result"));
    }
    if (!ran->stdout_valid_utf8) return fail(std::string(NON_TEXT_OUTPUT));
    auto body = TRY(parse_runtime_snapshot(ran->stdout_bytes));
    return snapshot_from_runtime_body(request, std::move(body));
}

Result<TeamAgentSnapshot> run_owned_team_task(OwnedTeamAttempt attempt, const ProgressNotifier& notify) {
    const TeamTaskExecutionRequest request = attempt.request;
    const TeamsState running = TRY(update_delegation_state(attempt, request.team_id, request.agent_id, request.task_id,
                                                           DELEGATION_RUNNING, std::nullopt, std::nullopt));
    notify(request, DELEGATION_RUNNING, running, std::nullopt);
    TALIX_FAILPOINT("teams.seat_running");
    // Kept while the tool runs, so that a start after a crash can stop the
    // tool's whole tree before the seat takes new work; removed once the
    // tool has been reaped.
    std::optional<SeatProcessRecord> record;
    const SeatStarted note_process = [&](pid_t pid) -> Result<void> {
        const auto root = TRY(workspace::workspace_root());
        record.emplace(TRY(SeatProcessRecord::write(
            root, SeatKey{attempt.authority.owner_account_ref, request.team_id, request.agent_id}, pid)));
        return {};
    };
    Result<TeamAgentSnapshot> run_result = execute_team_task_inner(request, note_process);
    record.reset();
    const auto wall_ms = elapsed_ms(attempt.started);
    const std::string_view state = snapshot_done(run_result) ? DELEGATION_DONE : DELEGATION_BLOCKED;
    const TeamsState finished = TRY(record_finish(attempt, state, run_result, wall_ms));

    std::string_view outcome = OUTCOME_FAILED;
    if (run_result) {
        if (run_result->summary.status == RuntimeSnapshotStatus::done) outcome = OUTCOME_SUCCEEDED;
        else if (!run_result->summary.status) outcome = OUTCOME_UNKNOWN;
    }
    const std::optional<std::string> run_error =
        run_result ? std::nullopt : std::optional<std::string>(run_result.error());
    auto appended = append_terminal_outcome(attempt, request, outcome, run_result ? &*run_result : nullptr, run_error);
    if (!appended) {
        notify(request, state, finished, appended.error());
        return fail(appended.error());
    }
    notify(request, state, *appended, std::nullopt);
    return run_result;
}

void execute_team_task(TeamTaskExecutionRequest request, dispatcher::Completion done) {
    auto claimed = assign_team_tasks({request});
    if (!claimed) {
        static_cast<void>(done.reject(claimed.error()));
        return;
    }
    auto attempt = std::make_shared<OwnedTeamAttempt>(std::move(claimed->attempts.front()));
    claimed->attempts.clear();
    auto completion = std::make_shared<dispatcher::Completion>(std::move(done));
    start_seat_thread([attempt, completion]() mutable {
        Result<json::Ordered> answer = fail(std::string(WORKER_STOPPED));
        try {
            auto result = run_owned_team_task(std::move(*attempt), &ignore_progress);
            attempt.reset();
            if (result) answer = dispatcher::to_ordered(*result);
            else answer = fail(result.error());
        } catch (...) {
            attempt.reset();
            answer = fail(std::string(WORKER_STOPPED));
        }
        static_cast<void>(completion->finish(std::move(answer)));
    });
}

Result<TeamAssignment> claim_dispatch_batch(const std::vector<TeamTaskExecutionRequest>& requests) {
    if (requests.empty() || requests.size() > MAX_DISPATCH_BATCH) return fail(std::string(BATCH_SIZE_INVALID));
    std::set<std::pair<std::string_view, std::string_view>> seats;
    for (const auto& request : requests) {
        if (!seats.emplace(request.team_id, request.agent_id).second) return fail(std::string(SEAT_TWICE));
    }
    return assign_team_tasks(requests);
}

void start_dispatch_workers(std::vector<OwnedTeamAttempt> attempts, std::shared_ptr<dispatcher::AppHandle> app) {
    ProgressNotifier notify = [app](const TeamTaskExecutionRequest& request, std::string_view state,
                                    const TeamsState& document, const std::optional<std::string>& ledger_error) {
        if (!app) return;
        try {
            app->emit(DELEGATION_PROGRESS_EVENT, delegation_progress_payload(request, state, document, ledger_error));
        } catch (...) {
            // A report that cannot be built or sent is dropped; the run goes on.
        }
    };
    for (auto& owned : attempts) {
        auto attempt = std::make_shared<OwnedTeamAttempt>(std::move(owned));
        start_seat_thread([attempt, notify]() mutable {
            try {
                static_cast<void>(run_owned_team_task(std::move(*attempt), notify));
            } catch (...) {
            }
            attempt.reset();
        });
    }
}

void dispatch_team_tasks(std::vector<TeamTaskExecutionRequest> requests, std::shared_ptr<dispatcher::AppHandle> app,
                         dispatcher::Completion done) {
    auto claimed = claim_dispatch_batch(requests);
    if (!claimed) {
        static_cast<void>(done.reject(claimed.error()));
        return;
    }
    json::Ordered reply;
    to_json(reply, with_dispatch_authorities(std::move(claimed->state)));
    static_cast<void>(done.resolve(std::move(reply)));
    start_dispatch_workers(std::move(claimed->attempts), std::move(app));
}

}  // namespace talix::teams
