#include "teams/commands.h"

#include <map>

#include "accounts/account_authority.h"
#include "base/files.h"
#include "common/rfc3339.h"
#include "crypto/uuid.h"
#include "storage/sqlite.h"
#include "teams/dispatch_consent.h"
#include "teams/execution.h"
#include "teams/store.h"
#include "teams/task_request.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::teams {

namespace auth = accounts::authority;

PoisonableMutex& teams_state_write_lock() {
    static PoisonableMutex lock;
    return lock;
}

namespace {

std::optional<std::uint64_t> wall_time_ms(const TeamDelegation& delegation, std::string_view now_text) {
    const auto& start_text = delegation.started_at ? delegation.started_at : delegation.assigned_at;
    if (!start_text) return std::nullopt;
    const auto start = common::parse_rfc3339(*start_text);
    const auto end = common::parse_rfc3339(now_text);
    if (!start || !end || *end < *start) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count());
}

// The steps every document command shares once both locks are held: the
// database, the active authority, the work, the check that the authority
// did not move.
template <class Work>
Result<TeamsState> under_authority(Work&& work, const BeforeAuthorityCheck& before_check,
                                   workspace::WorkspaceUse use = workspace::WorkspaceUse::writing) {
    auto lock = TRY(teams_state_write_lock().lock(COORDINATION_UNAVAILABLE));
    auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_for(root, use));
    root = TRY(workspace::workspace_root());
    auto transition = TRY(auth::transition());
    auto db = TRY(workspace::open_database(root));
    auto authority = TRY(auth::current(db));
    if (!authority) return fail(std::string(auth::NO_ACTIVE_ACCOUNT));
    Result<TeamsState> result = work(db, authority->owner_account_ref);
    if (result) result = with_dispatch_authorities(std::move(*result));
    if (before_check) before_check();
    TRY(auth::assert_unchanged(db, *authority));
    return result;
}

}  // namespace

bool reconcile_delegations(TeamsState& state, const performance::LiveTaskKeys& live, std::string_view now_text) {
    bool changed = false;
    for (auto& team : state.teams) {
        for (auto& delegation : team.delegations) {
            if (live.contains(performance::LiveTaskKey{team.team_id, delegation.agent_id, delegation.task_id})) continue;
            if (!delegation_busy(delegation.state)) continue;
            const std::string previous = delegation.state;
            delegation.state = std::string(DELEGATION_BLOCKED);
            delegation.finished_at = std::string(now_text);
            delegation.blocked_reason = std::string(INTERRUPTED_TASK_TEXT);
            const auto seat = std::find_if(team.agents.begin(), team.agents.end(),
                                           [&](const TeamAgent& agent) { return agent.agent_id == delegation.agent_id; });
            if (seat != team.agents.end()) {
                std::uint32_t retries = 0;
                for (const auto& entry : state.outcome_ledger.entries) {
                    if (entry.team_id == team.team_id && entry.agent_id == delegation.agent_id &&
                        entry.task_id == delegation.task_id) {
                        ++retries;
                    }
                }
                DelegationOutcomeEntry entry;
                entry.schema_version = 1;
                entry.entry_id = "outcome." + crypto::Uuid::random_v4().hyphenated();
                entry.team_id = team.team_id;
                entry.agent_id = seat->agent_id;
                entry.role_id = seat->role.role_id;
                entry.runtime_id = seat->runtime_id;
                entry.runtime_kind = "unknown";
                entry.model_id = seat->model_id;
                entry.task_id = delegation.task_id;
                entry.task_title = seat->role.title + " task";
                entry.outcome = std::string(OUTCOME_UNKNOWN);
                entry.assigned_at = delegation.assigned_at;
                entry.started_at = delegation.started_at;
                entry.finished_at = std::string(now_text);
                entry.wall_time_ms = wall_time_ms(delegation, now_text);
                entry.retry_count = retries;
                std::string reason(INTERRUPTED_TASK_TEXT);
                reason.append(" Previous state: ").append(previous).append(".");
                entry.blocked_reason = std::move(reason);
                entry.receipt_count = 0;
                state.outcome_ledger.entries.push_back(std::move(entry));
            }
            team.updated_at = std::string(now_text);
            changed = true;
        }
    }
    return changed;
}

TeamsState merge_submitted_state(TeamsState submitted, const TeamsState& stored) {
    for (auto& team : submitted.teams) {
        const auto match = std::find_if(stored.teams.begin(), stored.teams.end(),
                                        [&](const TeamRecord& candidate) { return candidate.team_id == team.team_id; });
        if (match == stored.teams.end()) continue;
        // Every stored delegation stays; a seat that has none yet (one added
        // to an existing team) takes its submitted one, so it can be claimed.
        std::vector<TeamDelegation> delegations = match->delegations;
        for (auto& submitted_delegation : team.delegations) {
            const bool seat_has_one =
                std::any_of(delegations.begin(), delegations.end(),
                            [&](const TeamDelegation& d) { return d.agent_id == submitted_delegation.agent_id; });
            if (!seat_has_one) delegations.push_back(std::move(submitted_delegation));
        }
        team.delegations = std::move(delegations);
        team.snapshots = match->snapshots;
        team.execution = match->execution;
    }
    submitted.outcome_ledger = stored.outcome_ledger;
    std::vector<HostDispatchAcknowledgment> acknowledgments = stored.dispatch_acknowledgments;
    for (auto& ack : submitted.dispatch_acknowledgments) {
        const bool known = std::any_of(acknowledgments.begin(), acknowledgments.end(),
                                       [&](const HostDispatchAcknowledgment& have) { return have.host_key == ack.host_key; });
        if (!known) acknowledgments.push_back(std::move(ack));
    }
    submitted.dispatch_acknowledgments = std::move(acknowledgments);
    return submitted;
}

Result<TeamsState> read_teams_state_with(const BeforeAuthorityCheck& before_check) {
    return under_authority(
        [](storage::Connection& db, const std::string& owner) -> Result<TeamsState> {
            TRY(performance::recover_interrupted_unless_disk_full(db, owner));
            const auto live = TRY(performance::live_task_keys(db, owner));
            TeamsState state = TRY(read_state_for(db, owner));
            if (!reconcile_delegations(state, live, now())) return state;
            auto saved = save_state_for(db, owner, state);
            // On a full disk the seats are blocked by the first read with
            // space; this one answers the document as it is stored.
            if (!saved && files::names_full_disk(saved.error())) return read_state_for(db, owner);
            return saved;
        },
        before_check, workspace::WorkspaceUse::reading);
}

Result<TeamsState> save_teams_state_with(TeamsState state, const BeforeAuthorityCheck& before_check) {
    return under_authority(
        [&state](storage::Connection& db, const std::string& owner) -> Result<TeamsState> {
            const TeamsState stored = TRY(read_state_for(db, owner));
            return save_state_for(db, owner, merge_submitted_state(std::move(state), stored));
        },
        before_check);
}

Result<TeamsState> read_teams_state() { return read_teams_state_with({}); }

Result<TeamsState> save_teams_state(TeamsState state) { return save_teams_state_with(std::move(state), {}); }

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_lane;
    dispatcher::CommandTable table;
    table.push_back(command<&read_teams_state>("read_teams_state", on_lane(STATE_LANE)));
    table.push_back(command<&save_teams_state>("save_teams_state", on_lane(STATE_LANE), arg<TeamsState>("state")));
    table.push_back(command<&team_model_catalog>("team_model_catalog", on_lane(MODEL_CATALOG_LANE)));
    table.push_back(command<&dispatch_team_tasks>("dispatch_team_tasks", on_lane(STATE_LANE),
                                                  arg<std::vector<TeamTaskExecutionRequest>>("requests"), dispatcher::app(),
                                                  dispatcher::completion()));
    table.push_back(command<&execute_team_task>("execute_team_task", on_lane(STATE_LANE),
                                                arg<TeamTaskExecutionRequest>("request"), dispatcher::completion()));
    table.push_back(command<&performance::read_team_performance>("read_team_performance", on_lane(STATE_LANE)));
    table.push_back(command<&performance::review_team_attempt>("review_team_attempt", on_lane(STATE_LANE),
                                                               arg<performance::ReviewInput>("input")));
    return table;
}

}  // namespace talix::teams
