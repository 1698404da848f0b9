// The phone link's summary command and sync-now on a real workspace (its
// whole initialisation, the private keyring, account 42 signed in) holding
// 1,000 node-memory events, 500 imported agents, 200 open continuity gaps and
// one paired phone, each beside its floor in the same run:
// - read_ondova_sync_state_summary as the interface calls it, and its body
//   after the workspace prologue (the link state, summary, enrichment on an
//   open connection), against the floor: the loader's SELECTs of the link state,
//   the gap list, the installation identity and the ledger's streams stepped
//   plainly on the same connection (columns read as text, no JSON parsing);
// - trigger_ondova_sync_now, the command worker's time for a paired phone
//   whose doorbell delivers no notice (the ring itself is the doorbell's).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "keyring_bench.h"
#include "ondova/communications/sync_commands.h"
#include "ondova/communications/workspace.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/link_summary/sync_summary.h"
#include "ondova/sync/ledger/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "sync_state_floor.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using bench::must;

constexpr int EVENTS = 1000;
constexpr int AGENTS = 500;
constexpr int GAPS = 200;

Result<void> fill(storage::Connection& db) {
    auto tx = TRY(storage::Transaction::begin(db));
    for (int i = 0; i < EVENTS; ++i)
        TRY(db.execute("INSERT INTO ondova_talix_node_events VALUES ('account.42', ?1, ?2, 'memory_event', ?3, ?4, "
                       "'{\"source\":\"ondova_android_sync\",\"n\":1}')",
                       fmt::format("event-{:04}", i), fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60),
                       fmt::format("Event {}", i), std::string(200, 'b')));
    for (int i = 0; i < AGENTS; ++i)
        TRY(db.execute("INSERT INTO ondova_imported_agents VALUES ('account.42', ?1, ?1, ?2, 'Ondova', "
                       "'mobile_import', '{\"tone\":\"calm\"}', ?3, ?3, '{}', '[{\"r\":1}]', 'phone-1', "
                       "'2026-01-01T00:00:00Z')",
                       fmt::format("agent-{:03}", i), fmt::format("Agent {}", i), std::string(300, 'c')));
    for (int i = 0; i < GAPS; ++i)
        TRY(db.execute("INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, "
                       "expected_sequence, observed_sequence, missing_from, missing_through, status, requested_at) "
                       "VALUES ('account.42', ?1, 'phone-1', ?2, 1, 3, ?3, ?3, 'requested', '2026-01-01T00:00:00Z')",
                       fmt::format("gap-{:03}", i), fmt::format("stream.phone.{}", i % 10), i + 1));
    TRY(db.execute("INSERT INTO ondova_devices VALUES ('account.42', 'phone-1', 'Phone', 'android', NULL, 'paired', "
                   "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '{}')"));
    return tx.commit();
}

struct Workspace {
    test::TempDir dir;
    test::ScopedEnv env;
};

Workspace& workspace_of() {
    static Workspace* made = [] {
        bench::start_private_keyring();
        auto* ws = new Workspace{must(test::TempDir::create("talix-link-commands-bench"), "folder"), {}};
        ws->env.set("TALIX_OS_WORKSPACE_ROOT", ws->dir.path().string());
        must(workspace::initialize_workspace_at(ws->dir.path()), "workspace");
        auto db = must(workspace::open_database(ws->dir.path()), "database");
        must(test::sign_in_workspace_account(db, 42), "sign-in");
        ondova::identity::OsOndovaSigningKeyStore store;
        must(ondova::identity::ensure_ondova_installation_identity_with_store(db, store), "identity");
        must(fill(db), "rows");
        return ws;
    }();
    return *made;
}

bool expected(const ondova::identity::OndovaSyncSummary& summary) {
    return summary.memory_event_count == EVENTS && summary.agent_count == AGENTS &&
           summary.open_gaps.size() == static_cast<std::size_t>(GAPS) && summary.advertised_stream_ids.size() == 2;
}

void BM_ReadSyncStateSummaryCommand(benchmark::State& state) {
    workspace_of();
    for (auto _ : state) {
        auto summary = ondova::communications::read_ondova_sync_state_summary();
        if (!summary || !expected(*summary)) {
            state.SkipWithError(summary ? "unexpected summary" : summary.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_ReadSyncStateSummaryCommand)->Unit(benchmark::kMillisecond);

void BM_ReadSyncStateSummaryAfterPrologue(benchmark::State& state) {
    auto& ws = workspace_of();
    auto db = must(workspace::open_database(ws.dir.path()), "database");
    for (auto _ : state) {
        auto sync = ondova::ledger::load_ondova_sync_state(db);
        if (!sync) {
            state.SkipWithError(sync.error().c_str());
            break;
        }
        Result<ondova::identity::OndovaSyncSummary> summary = ondova::identity::ondova_sync_summary_of(*sync);
        if (summary) {
            if (auto enriched = ondova::communications::enrich_ondova_sync_summary(db, *summary); !enriched)
                summary = fail(enriched.error());
        }
        if (!summary || !expected(*summary)) {
            state.SkipWithError(summary ? "unexpected summary" : summary.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_ReadSyncStateSummaryAfterPrologue)->Unit(benchmark::kMillisecond);

// The link state's ten SELECTs, the open gaps, the identity row and the
// ledger's streams, every column of every row read as text.
void BM_ReadSyncStateSummaryFloor(benchmark::State& state) {
    auto& ws = workspace_of();
    auto db = must(workspace::open_database(ws.dir.path()), "database");
    static constexpr const char* ENRICHMENT[] = {
        "SELECT stream_id, device_id, missing_from, missing_through, status, requested_at FROM ondova_continuity_gaps "
        "WHERE owner_account_ref = ?1 AND status IN ('requested', 'abandoned') ORDER BY requested_at",
        "SELECT device_id FROM ondova_installation_identity WHERE id = 'default' AND ?1 IS NOT NULL",
        "SELECT DISTINCT stream_id FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 ORDER BY stream_id",
    };
    for (auto _ : state) {
        if (!bench::read_every_cell(state, db, bench::SYNC_STATE_LOADER_QUERIES, "account.42")) return;
        if (!bench::read_every_cell(state, db, ENRICHMENT, "account.42")) return;
    }
}
BENCHMARK(BM_ReadSyncStateSummaryFloor)->Unit(benchmark::kMillisecond);

void BM_TriggerSyncNowCommand(benchmark::State& state) {
    workspace_of();
    for (auto _ : state) {
        auto result = ondova::communications::trigger_ondova_sync_now();
        if (!result || !result->paired) {
            state.SkipWithError(result ? "not paired" : result.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_TriggerSyncNowCommand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
