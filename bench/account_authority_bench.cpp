// The active-account authority as every account-bound operation reads it:
// accounts::authority::current, and the lease capture followed by its assertion
// (the two reads around an operation's outside work), on a real workspace
// database file with the core tables and the continuity schema, signed in.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "accounts/account_authority.h"
#include "workspace/core_schema.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;

// A signed-in workspace database (account 7, revision 5) in a temporary folder.
struct SignedInWorkspace {
    test::TempDir dir;
    storage::Connection database;
};

Result<SignedInWorkspace> make_workspace() {
    auto dir = TRY(test::TempDir::create("talix-authority-bench"));
    auto database = TRY(storage::Connection::open(dir.file("talix.db")));
    TRY(database.apply_recipe());
    TRY(workspace::create_core_tables(database));
    TRY(ondova::migrations::create_ledger(database));
    TRY(ondova::migrations::apply_all(database, ondova::migrations::MIGRATIONS));
    TRY(database.exec(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
        "updated_at) VALUES ('default', 'active', 7, 'cred', 'm', 1, '2026-01-01T00:00:00Z');"
        "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
        "transition_state, updated_at) VALUES ('default', 'account.7', 5, 'active', '2026-01-01T00:00:00Z')"));
    return SignedInWorkspace{std::move(dir), std::move(database)};
}

// Made once for the whole program; a failure ends it, since no benchmark can run.
SignedInWorkspace& workspace() {
    static std::optional<SignedInWorkspace> made;
    if (!made) {
        auto created = make_workspace();
        if (!created) {
            std::fprintf(stderr, "cannot set up the workspace database: %s\n", created.error().c_str());
            std::abort();
        }
        made.emplace(std::move(*created));
    }
    return *made;
}

void BM_AccountAuthorityCurrent(benchmark::State& state) {
    auto& database = workspace().database;
    for (auto _ : state) {
        auto authority = accounts::authority::current(database);
        if (!authority || !*authority) {
            state.SkipWithError("current() did not find the signed-in account");
            break;
        }
        benchmark::DoNotOptimize(authority);
    }
}
BENCHMARK(BM_AccountAuthorityCurrent);

void BM_LeaseCaptureAndAssert(benchmark::State& state) {
    auto& database = workspace().database;
    for (auto _ : state) {
        auto lease = accounts::authority::capture_account_authority_lease(database);
        if (!lease || !accounts::authority::assert_account_authority_lease(database, *lease)) {
            state.SkipWithError("lease capture or assertion failed");
            break;
        }
        benchmark::DoNotOptimize(lease);
    }
}
BENCHMARK(BM_LeaseCaptureAndAssert);

}  // namespace
