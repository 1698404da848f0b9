// The Teams document at its limits (32 teams of 64 seats, 200 snapshots a
// team, 20,000 ledger entries) read and saved through the store, side by side
// with the floor: a plain SELECT or upsert of the same bytes on the same
// connection plus one parse by the project's JSON reader. Then the read
// command, which holds the account-authority transition lock for all its
// work after the workspace initialisation (measured alone beside it), and
// the local consent check every Velmarr turn makes, beside a plain
// `SELECT state_json` on a fresh connection. A real workspace, signed in.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "teams/commands.h"
#include "teams/dispatch_consent.h"
#include "teams/store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;

teams::TeamsState document_at_limits() {
    teams::TeamsState state;
    for (int t = 0; t < 32; ++t) {
        teams::TeamRecord team;
        team.team_id = "team-" + std::to_string(t);
        team.name = "Team " + std::to_string(t);
        team.pack_id = "pack";
        team.orchestrator = {"velmarr", "codex", "gpt-5"};
        team.execution = {true, "Ready"};
        team.created_at = team.updated_at = "2026-01-01T00:00:00.000Z";
        for (int s = 0; s < 64; ++s) {
            team.agents.push_back({"seat-" + std::to_string(s), "Seat " + std::to_string(s),
                                   {"role", "Builder", "Build what the task asks", {"edit", "test"}, {"tests pass"}},
                                   "codex", "Codex", "gpt-5", "GPT-5"});
        }
        for (int n = 0; n < 200; ++n) {
            team.snapshots.push_back({"snap-" + std::to_string(n), team.team_id, "seat-" + std::to_string(n % 64),
                                      "task-" + std::to_string(n),
                                      {teams::RuntimeSnapshotStatus::done, "Finished the change and ran the tests",
                                       {"All 42 tests pass"}, {}},
                                      {{"r1", "test", "suite", std::string("ctest")}},
                                      "2026-01-01T00:00:00.000Z"});
        }
        state.teams.push_back(std::move(team));
    }
    for (int e = 0; e < 20000; ++e) {
        teams::DelegationOutcomeEntry entry;
        entry.schema_version = 1;
        entry.entry_id = "outcome-" + std::to_string(e);
        entry.team_id = "team-" + std::to_string(e % 32);
        entry.agent_id = "seat-" + std::to_string(e % 64);
        entry.role_id = "role";
        entry.runtime_id = entry.runtime_kind = "codex";
        entry.model_id = "gpt-5";
        entry.task_id = "task-" + std::to_string(e);
        entry.task_title = "Builder task";
        entry.outcome = "FAILED";
        entry.finished_at = "2026-01-01T00:00:00.000Z";
        entry.wall_time_ms = 1234;
        state.outcome_ledger.entries.push_back(std::move(entry));
    }
    state.dispatch_acknowledgments.push_back({1, "local", "This computer", std::nullopt, "2026-01-01T00:00:00.000Z"});
    return state;
}

struct Workspace {
    std::unique_ptr<test::KeyringSession> keyring;
    test::TempDir dir;
    std::filesystem::path root;
    test::ScopedEnv env;
    storage::Connection database;
    std::string text;
};

Result<std::unique_ptr<Workspace>> make_workspace() {
    auto keyring = TRY(test::KeyringSession::start());
    auto dir = TRY(test::TempDir::create("talix-teams-bench"));
    const auto root = dir.path() / "workspace";
    test::ScopedEnv env;
    env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
    TRY(workspace::initialize_workspace_at(root));
    auto database = TRY(workspace::open_database(root));
    TRY(database.execute(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
        "updated_at) VALUES ('default', 'active', 7, 'cred', 'm', 1, '2026-01-01T00:00:00Z')"));
    {
        auto guard = TRY(accounts::authority::transition());
        TRY(accounts::authority::synchronize_with_account_state(database));
    }
    const auto saved = TRY(teams::save_state_for(database, "account.7", document_at_limits()));
    auto text = TRY(teams::write_state_text(saved));
    return std::unique_ptr<Workspace>(new Workspace{std::move(keyring), std::move(dir), root, std::move(env), std::move(database), std::move(text)});
}

Workspace& workspace() {
    static std::unique_ptr<Workspace> made;
    if (!made) {
        auto created = make_workspace();
        if (!created) {
            std::fprintf(stderr, "cannot set up the Teams workspace: %s\n", created.error().c_str());
            std::abort();
        }
        made = std::move(*created);
    }
    return *made;
}

void BM_TeamsReadState(benchmark::State& state) {
    auto& ws = workspace();
    for (auto _ : state) {
        auto read = teams::read_state_for(ws.database, "account.7");
        if (!read) {
            state.SkipWithError(read.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ws.text.size()));
}
BENCHMARK(BM_TeamsReadState)->Unit(benchmark::kMillisecond);

void BM_TeamsReadFloor_SelectAndParse(benchmark::State& state) {
    auto& ws = workspace();
    for (auto _ : state) {
        auto text = ws.database.query_one("SELECT state_json FROM teams_state WHERE owner_account_ref = ?1",
                                          [](const storage::Statement& r) { return r.column_text(0); }, "account.7");
        auto parsed = json::parse_strict(**text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ws.text.size()));
}
BENCHMARK(BM_TeamsReadFloor_SelectAndParse)->Unit(benchmark::kMillisecond);

void BM_TeamsSaveState(benchmark::State& state) {
    auto& ws = workspace();
    const auto document = teams::read_state_text(ws.text);
    for (auto _ : state) {
        auto saved = teams::save_state_for(ws.database, "account.7", *document);
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(saved);
    }
}
BENCHMARK(BM_TeamsSaveState)->Unit(benchmark::kMillisecond);

void BM_TeamsSaveFloor_UpsertAndParse(benchmark::State& state) {
    auto& ws = workspace();
    for (auto _ : state) {
        auto done = ws.database.execute(
            "INSERT INTO teams_state (owner_account_ref, state_json, updated_at) VALUES (?1, ?2, ?3) "
            "ON CONFLICT(owner_account_ref) DO UPDATE SET state_json = excluded.state_json, updated_at = "
            "excluded.updated_at",
            "account.7", ws.text, "2026-01-01T00:00:00.000Z");
        auto parsed = json::parse_strict(ws.text);
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_TeamsSaveFloor_UpsertAndParse)->Unit(benchmark::kMillisecond);

// Everything after the initialisation runs under the transition lock.
void BM_TeamsReadCommand(benchmark::State& state) {
    workspace();
    for (auto _ : state) {
        auto read = teams::read_teams_state();
        if (!read) {
            state.SkipWithError(read.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_TeamsReadCommand)->Unit(benchmark::kMillisecond);

void BM_TeamsCommandInitialisationAlone(benchmark::State& state) {
    auto& ws = workspace();
    for (auto _ : state) {
        auto initialized = workspace::initialize_workspace_at(ws.root);
        benchmark::DoNotOptimize(initialized);
    }
}
BENCHMARK(BM_TeamsCommandInitialisationAlone)->Unit(benchmark::kMillisecond);

void BM_LocalDispatchAcknowledged(benchmark::State& state) {
    workspace();
    for (auto _ : state) {
        auto acknowledged = teams::local_dispatch_acknowledged();
        if (!acknowledged || !*acknowledged) {
            state.SkipWithError("the local acknowledgment was not found");
            break;
        }
        benchmark::DoNotOptimize(acknowledged);
    }
}
BENCHMARK(BM_LocalDispatchAcknowledged)->Unit(benchmark::kMillisecond);

void BM_ConsentFloor_FreshConnectionSelect(benchmark::State& state) {
    auto& ws = workspace();
    for (auto _ : state) {
        auto database = workspace::open_database(ws.root);
        auto text = database->query_one("SELECT state_json FROM teams_state WHERE owner_account_ref = ?1",
                                        [](const storage::Statement& r) { return r.column_text(0); }, "account.7");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ConsentFloor_FreshConnectionSelect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
