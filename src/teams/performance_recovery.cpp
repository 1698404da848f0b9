// The live set, recovery of interrupted attempts and the two performance
// commands.
#include "accounts/account_authority.h"
#include "base/files.h"
#include "storage/sqlite.h"
#include "teams/commands.h"
#include "teams/performance.h"
#include "teams/store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::teams::performance {

namespace {

std::set<std::string>& live_ids() {
    static std::set<std::string> ids;
    return ids;
}

bool is_live_here(const Attempt& attempt, const std::set<std::string>& live) {
    return !attempt.finish && attempt.process_id == process_id() && live.contains(attempt.attempt_id);
}

json::Ordered attempts_reply(const std::vector<Attempt>& attempts) { return dispatcher::to_ordered(attempts); }

}  // namespace

PoisonableMutex& live_attempts_mutex() {
    static PoisonableMutex mutex;
    return mutex;
}

Result<std::shared_ptr<LiveAttempt>> LiveAttempt::register_attempt(std::string attempt_id) {
    {
        auto guard = TRY(live_attempts_mutex().lock(ATTEMPT_OWNERSHIP_UNAVAILABLE));
        live_ids().insert(attempt_id);
    }
    return std::shared_ptr<LiveAttempt>(new LiveAttempt(std::move(attempt_id)));
}

LiveAttempt::~LiveAttempt() {
    auto guard = live_attempts_mutex().lock(ATTEMPT_OWNERSHIP_UNAVAILABLE);
    // A broken set keeps the id: the attempt then stays live until restart,
    // which is the safe side (nothing recovers a worker that may still run).
    if (guard) live_ids().erase(m_attempt_id);
}

Result<std::set<std::string>> live_attempt_ids() {
    auto guard = TRY(live_attempts_mutex().lock(ATTEMPT_OWNERSHIP_UNAVAILABLE));
    return live_ids();
}

Result<LiveTaskKeys> live_task_keys(storage::Connection& db, std::string_view owner_account_ref) {
    const auto live = TRY(live_attempt_ids());
    const auto attempts = TRY(read(db, owner_account_ref));
    LiveTaskKeys keys;
    for (const auto& attempt : attempts) {
        if (is_live_here(attempt, live)) keys.emplace(attempt.team_id, attempt.agent_id, attempt.task_id);
    }
    return keys;
}

Result<void> recover_interrupted(storage::Connection& db, std::string_view owner_account_ref) {
    const auto live = TRY(live_attempt_ids());
    const auto attempts = TRY(read(db, owner_account_ref));
    std::vector<const Attempt*> candidates;
    for (const auto& attempt : attempts) {
        if (!attempt.finish && !is_live_here(attempt, live)) candidates.push_back(&attempt);
    }
    if (candidates.empty()) return {};
    const auto live_keys = TRY(live_task_keys(db, owner_account_ref));
    TRY(initialize_schema(db));
    // IMMEDIATE: the candidates were read outside the transaction, and a
    // deferred read-then-write fails with SQLITE_BUSY once another
    // connection has written in between.
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail(keeping_full_disk_cause(RECOVERY_BEGIN_FAILED, transaction.error()));
    TeamsState state = TRY(read_state_for(db, owner_account_ref));
    for (const Attempt* candidate : candidates) {
        TRY(finish(db, owner_account_ref, candidate->attempt_id, std::nullopt, std::nullopt, true));
        if (live_keys.contains(LiveTaskKey{candidate->team_id, candidate->agent_id, candidate->task_id})) continue;
        auto team = std::find_if(state.teams.begin(), state.teams.end(),
                                 [&](const TeamRecord& t) { return t.team_id == candidate->team_id; });
        if (team == state.teams.end()) continue;
        auto delegation = std::find_if(team->delegations.begin(), team->delegations.end(), [&](const TeamDelegation& d) {
            return d.task_id == candidate->task_id && d.agent_id == candidate->agent_id && delegation_busy(d.state);
        });
        if (delegation == team->delegations.end()) continue;
        const std::string stamp = now();
        delegation->state = std::string(DELEGATION_BLOCKED);
        delegation->finished_at = stamp;
        delegation->blocked_reason = std::string(INTERRUPTED_REASON);
        team->updated_at = stamp;
    }
    TRY(save_state_for(db, owner_account_ref, state));
    if (auto committed = transaction->commit(); !committed)
        return fail(keeping_full_disk_cause(RECOVERY_COMMIT_FAILED, committed.error()));
    return {};
}

Result<void> recover_interrupted_unless_disk_full(storage::Connection& db, std::string_view owner_account_ref) {
    auto recovered = recover_interrupted(db, owner_account_ref);
    if (!recovered && files::names_full_disk(recovered.error())) return {};
    return recovered;
}

Result<json::Ordered> with_active_teams(const ActiveTeamsBody& body, workspace::WorkspaceUse use) {
    namespace auth = accounts::authority;
    auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_for(root, use));
    root = TRY(workspace::workspace_root());
    auto transition = TRY(auth::transition());
    auto db = TRY(workspace::open_database(root));
    auto authority = TRY(auth::current(db));
    if (!authority) return fail(std::string(auth::NO_ACTIVE_ACCOUNT));
    Result<json::Ordered> result = body(db, authority->owner_account_ref);
    TRY(auth::assert_unchanged(db, *authority));
    return result;
}

Result<json::Ordered> read_team_performance() {
    auto lock = TRY(teams_state_write_lock().lock(COORDINATION_UNAVAILABLE));
    return with_active_teams([](storage::Connection& db, const std::string& owner) -> Result<json::Ordered> {
        TRY(recover_interrupted_unless_disk_full(db, owner));
        return attempts_reply(TRY(read(db, owner)));
    }, workspace::WorkspaceUse::reading);
}

Result<json::Ordered> review_team_attempt(const ReviewInput& input) {
    auto lock = TRY(teams_state_write_lock().lock(COORDINATION_UNAVAILABLE));
    return with_active_teams([&input](storage::Connection& db, const std::string& owner) -> Result<json::Ordered> {
        TRY(review(db, owner, input));
        return attempts_reply(TRY(read(db, owner)));
    });
}

}  // namespace talix::teams::performance
