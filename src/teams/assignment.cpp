// Claiming seats for a batch of tasks.
#include <fmt/format.h>

#include "base/unicode.h"
#include "storage/sqlite.h"
#include "teams/commands.h"
#include "teams/delegation.h"
#include "teams/dispatch_consent.h"
#include "teams/seat_leftovers.h"
#include "teams/store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::teams {

namespace auth = accounts::authority;

namespace {

void refresh_assigned_details(TeamsState& state) {
    for (auto& team : state.teams) {
        const auto busy = std::count_if(team.delegations.begin(), team.delegations.end(),
                                        [](const TeamDelegation& d) { return delegation_busy(d.state); });
        if (busy < 1) continue;
        team.execution.detail = fmt::format(
            "{} delegated task{} assigned. A verified snapshot will confirm whether the adapter completed the work.",
            busy, busy == 1 ? " is" : "s are");
    }
}

// Steps 6 to 14: everything between reading the authority and the fence.
Result<TeamAssignment> claim_under_locks(storage::Connection& db, const auth::ActiveAccountAuthority& current,
                                         const std::vector<TeamTaskExecutionRequest>& requests) {
    const std::string& owner = current.owner_account_ref;
    // Seats left busy by a process that is gone (a crash, a restart) are
    // closed here as a read of the Teams state closes them; otherwise a
    // claim right after a start would find them busy until someone read it.
    TRY(performance::recover_interrupted(db, owner));
    const auto live = TRY(performance::live_task_keys(db, owner));
    TeamsState state = TRY(read_state_for(db, owner));
    (void)reconcile_delegations(state, live, now());
    const auto authority = TRY(auth::active(db));
    const auto unacknowledged = unacknowledged_dispatch_hosts(state.dispatch_acknowledgments, requests);
    if (!unacknowledged.empty()) return fail(consent_message(unacknowledged));
    // What a seat's tool is told is a copy made from the document: the
    // redacted one, whatever the owner's own text holds.
    const TeamsState told = TRY(redact_state_credentials(state));
    const std::string stamp = now();
    std::vector<OwnedTeamAttempt> attempts;
    attempts.reserve(requests.size());
    for (const auto& request : requests) {
        auto team = std::find_if(state.teams.begin(), state.teams.end(),
                                 [&](const TeamRecord& t) { return t.team_id == request.team_id; });
        if (team == state.teams.end()) return fail(std::string(TEAM_MISSING));
        auto seat = std::find_if(team->agents.begin(), team->agents.end(),
                                 [&](const TeamAgent& a) { return a.agent_id == request.agent_id; });
        if (seat == team->agents.end()) return fail(std::string(SEAT_MISSING));
        if (seat->runtime_id != request.runtime_id || seat->model_id != request.model_id) {
            return fail(std::string(SEAT_CHANGED));
        }
        // The seat's tool from before the restart may still work in its
        // folder: nothing new starts there until it has stopped.
        if (seat_has_leftover(SeatKey{owner, request.team_id, request.agent_id})) {
            return fail(std::string(SEAT_LEFTOVER_RUNNING));
        }
        OwnedTeamAttempt owned{authority, {}, request, std::chrono::steady_clock::now(), nullptr};
        owned.request.role_contract = told.teams[static_cast<std::size_t>(team - state.teams.begin())]
                                          .agents[static_cast<std::size_t>(seat - team->agents.begin())]
                                          .role;
        attempts.push_back(std::move(owned));
        auto delegation = std::find_if(team->delegations.begin(), team->delegations.end(),
                                       [&](const TeamDelegation& d) { return d.agent_id == request.agent_id; });
        if (delegation == team->delegations.end()) return fail(std::string(SEAT_TASK_MISSING));
        if (delegation_busy(delegation->state)) return fail(std::string(SEAT_BUSY));
        delegation->task_id = request.task_id;
        delegation->title = std::string(unicode::trim_whitespace(request.instruction));
        delegation->state = std::string(DELEGATION_ASSIGNED);
        delegation->assigned_at = stamp;
        delegation->started_at.reset();
        delegation->finished_at.reset();
        delegation->blocked_reason.reset();
        team->updated_at = stamp;
    }
    refresh_assigned_details(state);
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail(std::string(REGISTER_FAILED));
    for (auto& attempt : attempts) {
        attempt.attempt_id = TRY(performance::begin(db, owner, attempt.request, attempt.request.role_contract->role_id));
        attempt.live = TRY(performance::LiveAttempt::register_attempt(attempt.attempt_id));
    }
    TeamsState stored = TRY(save_state_for(db, owner, state));
    if (!transaction->commit()) return fail(std::string(ASSIGNMENT_COMMIT_FAILED));
    return TeamAssignment{std::move(stored), std::move(attempts)};
}

}  // namespace

std::string consent_message(const std::vector<std::string>& labels) {
    std::string joined;
    for (const auto& label : labels) {
        if (!joined.empty()) joined += ", ";
        joined += label;
    }
    const bool one = labels.size() == 1;
    return fmt::format(
        "This dispatch starts delegated work on {} with the reach of the account that launches it, and you have not "
        "acknowledged {} yet. Open Teams, read what a dispatched seat is allowed to do there and what each dispatch "
        "command disables, then acknowledge {} once before delegating to it.",
        joined, one ? "that machine" : "those machines", one ? "it" : "them");
}

Result<TeamAssignment> assign_team_tasks(const std::vector<TeamTaskExecutionRequest>& requests,
                                         const BeforeFence& before_fence) {
    auto lock = TRY(teams_state_write_lock().lock(COORDINATION_UNAVAILABLE));
    auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(root));
    root = TRY(workspace::workspace_root());
    auto transition = TRY(auth::transition());
    auto db = TRY(workspace::open_database(root));
    const auto current = TRY(auth::current(db));
    if (!current) return fail(std::string(auth::NO_ACTIVE_ACCOUNT));
    Result<TeamAssignment> result = claim_under_locks(db, *current, requests);
    if (before_fence) before_fence();
    // The fence replaces every result, a committed claim included: its
    // attempts are dropped here, so they leave the live set and nothing runs.
    if (auto fence = auth::assert_unchanged(db, *current); !fence) return fail(fence.error());
    return result;
}

}  // namespace talix::teams
