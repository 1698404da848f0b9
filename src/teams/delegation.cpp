// A run's delegation changes, its finish and its terminal outcome.
#include <fmt/format.h>

#include <atomic>

#include "base/failpoint.h"
#include "common/rfc3339.h"
#include "crypto/uuid.h"
#include "storage/sqlite.h"
#include "teams/commands.h"
#include "teams/delegation.h"
#include "teams/store.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::teams {

namespace auth = accounts::authority;

namespace {

constexpr std::size_t TEAM_SNAPSHOT_LIMIT = 200;

std::atomic<std::int64_t>& seat_lock_wait_ns() {
    static std::atomic<std::int64_t> total{0};
    return total;
}

std::string active_count_line(std::size_t busy) {
    return fmt::format("{} delegated task{} active. Each selected seat runs independently.", busy,
                       busy == 1 ? " is" : "s are");
}

std::optional<std::uint64_t> ledger_wall_time(const TeamDelegation& delegation) {
    const auto& start_text = delegation.started_at ? delegation.started_at : delegation.assigned_at;
    if (!start_text || !delegation.finished_at) return std::nullopt;
    const auto start = common::parse_rfc3339(*start_text);
    const auto end = common::parse_rfc3339(*delegation.finished_at);
    if (!start || !end || *end < *start) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count());
}

// Both locks, a connection, the attempt's authority checked before and
// after `work`; the later check replaces the result.
template <class Work>
Result<TeamsState> fenced_by_attempt(const OwnedTeamAttempt& attempt, std::string_view poisoned, Work&& work) {
    auto lock = TRY(lock_for_seat(poisoned));
    auto root = TRY(workspace::workspace_root());
    auto transition = TRY(auth::transition());
    auto db = TRY(workspace::open_database(root));
    TRY(auth::assert_unchanged(db, attempt.authority));
    Result<TeamsState> result = work(db, attempt.authority.owner_account_ref);
    if (auto fence = auth::assert_unchanged(db, attempt.authority); !fence) return fail(fence.error());
    return result;
}

}  // namespace

std::chrono::nanoseconds seat_lock_wait_total() { return std::chrono::nanoseconds(seat_lock_wait_ns().load()); }

Result<PoisonableMutex::Guard> lock_for_seat(std::string_view poisoned) {
    const auto asked = std::chrono::steady_clock::now();
    auto guard = teams_state_write_lock().lock(poisoned);
    seat_lock_wait_ns() += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count();
    return guard;
}

Result<TeamsState> update_delegation_state_for(storage::Connection& db, std::string_view owner,
                                               std::string_view team_id, std::string_view agent_id,
                                               std::string_view task_id, std::string_view state,
                                               std::optional<TeamAgentSnapshot> snapshot,
                                               std::optional<std::string> blocked_reason) {
    TeamsState document = TRY(read_state_for(db, owner));
    auto team = std::find_if(document.teams.begin(), document.teams.end(),
                             [&](const TeamRecord& t) { return t.team_id == team_id; });
    if (team == document.teams.end()) return fail(std::string(TEAM_MISSING));
    auto delegation = std::find_if(team->delegations.begin(), team->delegations.end(), [&](const TeamDelegation& d) {
        return d.agent_id == agent_id && d.task_id == task_id;
    });
    if (delegation == team->delegations.end()) return fail(std::string(SEAT_TASK_MISSING));
    const std::string stamp = now();
    delegation->state = std::string(state);
    if (state == DELEGATION_RUNNING) {
        delegation->started_at = stamp;
    } else if (state == DELEGATION_DONE || state == DELEGATION_BLOCKED) {
        delegation->finished_at = stamp;
    } else if (state == DELEGATION_ASSIGNED) {
        delegation->assigned_at = stamp;
        delegation->started_at.reset();
        delegation->finished_at.reset();
    }
    delegation->blocked_reason = std::move(blocked_reason);
    if (snapshot) {
        team->snapshots.insert(team->snapshots.begin(), std::move(*snapshot));
        if (team->snapshots.size() > TEAM_SNAPSHOT_LIMIT) team->snapshots.resize(TEAM_SNAPSHOT_LIMIT);
    }
    const auto busy = static_cast<std::size_t>(std::count_if(
        team->delegations.begin(), team->delegations.end(), [](const TeamDelegation& d) { return delegation_busy(d.state); }));
    if (state == DELEGATION_DONE) {
        team->execution.connected = true;
        team->execution.detail = busy == 0 ? "The latest delegated work returned a typed snapshot with its "
                                             "runtime-supplied receipts."
                                           : active_count_line(busy);
    } else {
        team->execution.detail = busy == 0 ? "The latest delegated work stopped without a verified snapshot. Review "
                                             "the blocked task before retrying."
                                           : active_count_line(busy);
    }
    team->updated_at = stamp;
    return save_state_for(db, owner, document);
}

Result<TeamsState> update_delegation_state(const OwnedTeamAttempt& attempt, std::string_view team_id,
                                           std::string_view agent_id, std::string_view task_id,
                                           std::string_view state, std::optional<TeamAgentSnapshot> snapshot,
                                           std::optional<std::string> blocked_reason) {
    return fenced_by_attempt(attempt, COORDINATION_UNAVAILABLE, [&](storage::Connection& db, const std::string& owner) {
        return update_delegation_state_for(db, owner, team_id, agent_id, task_id, state, std::move(snapshot),
                                           std::move(blocked_reason));
    });
}

Result<TeamsState> finish_team_attempt(storage::Connection& db, std::string_view owner, std::string_view attempt_id,
                                       const TeamTaskExecutionRequest& request, std::string_view delegation_state,
                                       const Result<TeamAgentSnapshot>& run_result,
                                       std::optional<std::uint64_t> wall_time_ms) {
    TRY(initialize_schema(db));
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail(std::string(FINISH_BEGIN_FAILED));
    const std::optional<TeamAgentSnapshot> snapshot =
        run_result ? std::optional<TeamAgentSnapshot>(*run_result) : std::nullopt;
    TRY(performance::finish(db, owner, attempt_id, snapshot, wall_time_ms, false));
    TALIX_FAILPOINT("teams.finish_recorded");
    std::optional<std::string> reason = run_result ? std::nullopt : std::optional<std::string>(run_result.error());
    auto stored = TRY(update_delegation_state_for(db, owner, request.team_id, request.agent_id, request.task_id,
                                                  delegation_state, snapshot, std::move(reason)));
    if (!transaction->commit()) return fail(std::string(FINISH_COMMIT_FAILED));
    return stored;
}

Result<TeamsState> append_terminal_outcome(const OwnedTeamAttempt& attempt, const TeamTaskExecutionRequest& request,
                                           std::string_view outcome, const TeamAgentSnapshot* snapshot,
                                           const std::optional<std::string>& error) {
    return fenced_by_attempt(
        attempt, OUTCOME_COORDINATION_UNAVAILABLE,
        [&](storage::Connection& db, const std::string& owner) -> Result<TeamsState> {
            TeamsState document = TRY(read_state_for(db, owner));
            auto team = std::find_if(document.teams.begin(), document.teams.end(),
                                     [&](const TeamRecord& t) { return t.team_id == request.team_id; });
            if (team == document.teams.end()) return fail(std::string(OUTCOME_TEAM_MISSING));
            auto seat = std::find_if(team->agents.begin(), team->agents.end(),
                                     [&](const TeamAgent& a) { return a.agent_id == request.agent_id; });
            if (seat == team->agents.end()) return fail(std::string(OUTCOME_AGENT_MISSING));
            auto delegation =
                std::find_if(team->delegations.begin(), team->delegations.end(), [&](const TeamDelegation& d) {
                    return d.agent_id == request.agent_id && d.task_id == request.task_id;
                });
            if (delegation == team->delegations.end()) return fail(std::string(OUTCOME_DELEGATION_MISSING));
            if (!delegation->finished_at) return fail(std::string(OUTCOME_NEEDS_FINISH));
            std::uint32_t retries = 0;
            for (const auto& entry : document.outcome_ledger.entries) {
                if (entry.team_id == request.team_id && entry.agent_id == request.agent_id &&
                    entry.task_id == request.task_id) {
                    ++retries;
                }
            }
            DelegationOutcomeEntry entry;
            entry.schema_version = 1;
            entry.entry_id = "outcome." + crypto::Uuid::random_v4().hyphenated();
            entry.team_id = request.team_id;
            entry.agent_id = request.agent_id;
            entry.role_id = seat->role.role_id;
            entry.runtime_id = request.runtime_id;
            entry.runtime_kind = request.runtime_kind;
            entry.model_id = request.model_id;
            entry.task_id = request.task_id;
            entry.task_title = request.task_title;
            entry.outcome = std::string(outcome);
            entry.assigned_at = delegation->assigned_at;
            entry.started_at = delegation->started_at;
            entry.finished_at = *delegation->finished_at;
            entry.wall_time_ms = ledger_wall_time(*delegation);
            entry.retry_count = retries;
            entry.blocked_reason = error;
            if (snapshot) {
                entry.snapshot_id = snapshot->snapshot_id;
                entry.receipt_count = snapshot->receipts.size();
            }
            document.outcome_ledger.entries.push_back(std::move(entry));
            return save_state_for(db, owner, document);
        });
}

}  // namespace talix::teams
