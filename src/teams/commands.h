// The Teams commands: read_teams_state (the account's document with the
// delegations no live worker owns reconciled to "blocked"), save_teams_state
// (the interface's document merged with the stored delegations, snapshots,
// execution states, ledger and acknowledgments) and team_model_catalog (the
// installed Codex's models). Both document commands run under
// teams_state_write_lock and the account-authority transition lock and
// reply with the dispatch authorities filled in.
//
// Lock order: teams_state_write_lock() first, then the account-authority
// transition lock (accounts/account_authority.h); released in reverse. Every
// read-modify-write of a Teams document holds teams_state_write_lock. The
// document commands run in their own lane; the catalog, which waits on a
// child process, in another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "teams/model_catalog.h"
#include "teams/performance.h"
#include "teams/state.h"

namespace talix::teams {

inline constexpr std::string_view STATE_LANE = "teams-state";
inline constexpr std::string_view MODEL_CATALOG_LANE = "teams-model-catalog";

inline constexpr std::string_view COORDINATION_UNAVAILABLE = "Teams state coordination is unavailable.";
inline constexpr std::string_view INTERRUPTED_TASK_TEXT =
    "No live worker owns this task and no verified result was recorded. Review the runtime, then delegate it again.";

// The process-wide lock around every read-modify-write of a Teams document.
// Guards no data; a holder that fails breaks it for the life of the process.
PoisonableMutex& teams_state_write_lock();

// Blocks the busy delegations ("running", "assigned") whose key is not live,
// stamping `now`; appends an outcome entry for each whose seat exists. True
// when anything changed.
bool reconcile_delegations(TeamsState& state, const performance::LiveTaskKeys& live, std::string_view now);

// The submitted document with the stored teams' delegations, snapshots and
// execution, the stored ledger, and the stored acknowledgments followed by
// the submitted ones of new hosts.
[[nodiscard]] TeamsState merge_submitted_state(TeamsState submitted, const TeamsState& stored);

// Called after a command's work, just before its authority check (tests
// move the authority there).
using BeforeAuthorityCheck = std::function<void()>;

[[nodiscard]] Result<TeamsState> read_teams_state();
[[nodiscard]] Result<TeamsState> save_teams_state(TeamsState state);
[[nodiscard]] Result<TeamsState> read_teams_state_with(const BeforeAuthorityCheck& before_check);
[[nodiscard]] Result<TeamsState> save_teams_state_with(TeamsState state, const BeforeAuthorityCheck& before_check);

dispatcher::CommandTable command_table();

}  // namespace talix::teams
