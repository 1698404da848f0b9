// bootstrap_workspace and save_agent as the interface calls them, on a
// workspace seeded with 1,000 agents, 1,000 projects of the signed-in account
// and 10,000 receipts. Each call re-runs the whole workspace initialisation
// and rewrites the snapshot files, so these figures are what a user waits for
// on every save. A private keyring holds the workspace's continuity key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "workspace/database.h"
#include "workspace/commands/workspace_commands.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;

struct SeededWorkspace {
    std::unique_ptr<test::KeyringSession> keyring;
    test::TempDir dir;
    test::ScopedEnv env;
};

Result<void> seed(const std::filesystem::path& root) {
    (void)TRY(workspace::initialize_workspace_at(root));
    storage::Connection db = TRY(workspace::open_database(root));
    storage::Transaction transaction = TRY(storage::Transaction::begin(db));
    TRY(db.exec(
        "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
        "updated_at) VALUES ('default', 'active', 7, 'cred', 'm', 1, '2026-01-01T00:00:00Z');"
        "UPDATE ondova_account_authority SET active_account_ref = 'account.7', transition_state = 'active' "
        "WHERE id = 'default';"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO agents (id, name, runtime, host_id, role, soul_path, working_directory, message_command, risk, "
        "status, updated_at) SELECT 'agent-' || i, 'Agent ' || i, 'Codex', NULL, 'worker', '/srv/agents/' || i || "
        "'/SOUL.md', '/srv/agents/' || i, 'codex exec {message}', 'low', 'registered', '2026-01-01T00:00:00Z' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO projects (id, name, kind, source_path, status, owner_account_ref, revision, origin_device_id, "
        "source_device_id, tombstone, updated_at) SELECT 'project-' || i, 'Project ' || i, 'code', '/srv/p/' || i, "
        "'registered', 'account.7', 1, 'device', 'device', 0, '2026-01-01T00:00:00Z' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO receipts (id, timestamp, action, target, result, proof) SELECT 'receipt-' || i, "
        "printf('2026-01-01T%02d:%02d:%02dZ', i / 3600 % 24, i / 60 % 60, i % 60), 'Save Machine', 'Box ' || i, "
        "'machine saved', 'mode=machine configuration' FROM n;"));
    return transaction.commit();
}

SeededWorkspace& workspace() {
    static std::optional<SeededWorkspace> made;
    if (made) return *made;
    auto keyring = test::KeyringSession::start();
    auto dir = test::TempDir::create("talix-workspace-bench");
    if (!keyring || !dir) {
        std::fprintf(stderr, "cannot set up the benchmark: %s\n", (!keyring ? keyring.error() : dir.error()).c_str());
        std::abort();
    }
    made.emplace(SeededWorkspace{std::move(*keyring), std::move(*dir), {}});
    const std::filesystem::path root = made->dir.path() / "workspace";
    made->env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
    if (auto seeded = seed(root); !seeded) {
        std::fprintf(stderr, "cannot seed the workspace: %s\n", seeded.error().c_str());
        std::abort();
    }
    return *made;
}

workspace::commands::WorkspaceCommands enabled_commands() {
    return workspace::commands::WorkspaceCommands({.commands_enabled = [] { return true; },
                                                  .repair_status = [] { return std::nullopt; }});
}

void BM_BootstrapWorkspace(benchmark::State& state) {
    workspace();
    const auto commands = enabled_commands();
    for (auto _ : state) {
        auto answered = workspace::commands::bootstrap_workspace(commands);
        if (!answered) {
            state.SkipWithError(answered.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(answered->agents.size());
    }
}
BENCHMARK(BM_BootstrapWorkspace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveAgent(benchmark::State& state) {
    workspace();
    workspace::commands::AgentInput input{.id = "agent-500", .name = "Agent 500", .runtime = "Codex",
                                         .role = "worker", .risk = "medium"};
    for (auto _ : state) {
        auto answered = workspace::commands::save_agent(input);
        if (!answered) {
            state.SkipWithError(answered.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(answered->agents.size());
    }
}
BENCHMARK(BM_SaveAgent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
