// The transfer run: checks, plan, the per-table transfer of the fifteen
// plan tables and the memory ledger transfer, and its report with the
// planHash. Synchronous on the caller's thread; opens its own connections
// and keeps nothing between calls.
#pragma once

#include "account_transfer/plan.h"
#include "account_transfer/tables.h"
#include "base/result.h"

namespace talix::account_transfer::migrate {

class Journal;

struct Conns {
    std::optional<storage::Connection> source_ledger;
    std::optional<storage::Connection> destination_ledger;
    storage::Connection workspace;
};

[[nodiscard]] Result<MigrationReport> run(const Ctx& ctx, Mode mode, const Journal* journal);
// A dry run first; "Transfer blocked: ..." while it reports blockers; then
// the Apply run with the journal.
[[nodiscard]] Result<MigrationReport> apply(const Ctx& ctx, const Journal& journal);
// Fills the run's id map and id moves; never writes.
[[nodiscard]] Result<void> plan(const Ctx& ctx, RunState& state, Conns& conns);

}  // namespace talix::account_transfer::migrate
