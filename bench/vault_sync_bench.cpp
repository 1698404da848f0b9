// The vault's continuity export at 1,000 entries, each beside its floor in
// one run, on a real workspace database (WAL, the workspace's connection
// recipe) and the real OS keyring (a private gnome-keyring on a private bus,
// never the user's), where the installation signing key and the continuity
// data keys live:
//  - an export in which all 1,000 entries have a revision not yet published
//    (the first export's work: projection, 1,000 events hashed, signed,
//    sealed, appended, projected and receipted in one transaction) against
//    1,000 raw ledger inserts plus 1,000 Ed25519 signatures of the same
//    canonical event bytes in one transaction of the same connection;
//  - an export with nothing new (it runs on every pull) against 1,000
//    indexed lookups of the ledger by event id.
// The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "crypto/ed25519.h"
#include "crypto/uuid.h"
#include "keyring_bench.h"
#include "ondova/vault_continuity.h"
#include "storage/sqlite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "vault/secret_store.h"
#include "vault/store.h"
#include "vault/sync/events.h"
#include "vault/sync/projection.h"
#include "vault/vocabulary.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using bench::must;

constexpr int ENTRIES = 1000;

struct World {
    std::optional<test::TempDir> dir;
    std::filesystem::path root;
    test::ScopedEnv env;
    accounts::authority::ActiveAccountAuthority authority;
    std::vector<std::string> event_ids;       // the no-change floor's lookups
    std::vector<std::string> signed_texts;    // the first export floor's bytes

    World() {
        bench::start_private_keyring();
        dir.emplace(must(test::TempDir::create("talix-vault-sync-bench"), "temp dir"));
        root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        must(workspace::initialize_workspace_at(root), "workspace");
        auto db = must(workspace::open_database(root), "database");
        must(test::sign_in_workspace_account(db, 7), "sign-in");
        authority = must(accounts::authority::active(db), "authority");
        vault::OsVaultSecretStore secrets(root);
        auto store = must(vault::VaultStore::open(db, "account.7", secrets), "vault store");
        must(db.exec("BEGIN"), "begin");
        for (int i = 0; i < ENTRIES; ++i) {
            const std::string t = vault::now();
            must(db.execute("INSERT INTO vault_entries VALUES ('account.7', ?1, 'openai', 'OpenAI', ?2, 'api_key',"
                            " 'TALIX_OS_PROVIDER_SECRET', ?3, ?4, 0, 'verified', '[\"chat\",\"tools\"]', 'available',"
                            " NULL, ?5, 'local', 'shared-metadata', 'not-applicable', 'active', 1, NULL, ?6, ?6, NULL)",
                            vault::new_entry_id(), "Bench key " + std::to_string(i), vault::new_secret_ref(), i % 100,
                            store.device_id(), t),
                 "entry row");
        }
        must(db.exec("COMMIT"), "commit");
        // One export, so the no-change pass has every event to look up.
        must(vault::materialize_vault_continuity_events_for_authority(db, authority), "first export");
        const auto projection = must(vault::export_sync_projection(store), "projection");
        const auto installation = must(db.query_one("SELECT device_id FROM ondova_installation_identity",
                                                    [](const storage::Statement& s) { return s.column_text(0); }),
                                       "identity");
        for (const auto& entry : projection.entries) {
            event_ids.push_back(
                vault::vault_continuity_event_id("account.7", *installation, entry.entry_id, entry.revision, "upsert"));
            signed_texts.push_back(must(json::canonical_json(vault::vault_upsert_data(entry, *installation)), "bytes"));
        }
    }
};

World& world() {
    static World w;
    return w;
}

void BM_ExportThousandNewRevisions(benchmark::State& state) {
    auto& w = world();
    auto db = must(workspace::open_database(w.root), "database");
    for (auto _ : state) {
        state.PauseTiming();
        must(db.exec("UPDATE vault_entries SET revision = revision + 1"), "new revisions");
        state.ResumeTiming();
        const auto written = must(vault::materialize_vault_continuity_events_for_authority(db, w.authority), "export");
        if (written != ENTRIES) {
            state.SkipWithError("the export did not write every entry");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_ExportThousandNewRevisions)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FloorThousandSignaturesAndRawInserts(benchmark::State& state) {
    auto& w = world();
    auto db = must(workspace::open_database(w.root), "database");
    must(db.exec("CREATE TABLE IF NOT EXISTS bench_ledger (event_id TEXT PRIMARY KEY, stream_id TEXT,"
                 " stream_sequence INTEGER, envelope TEXT, signature TEXT, UNIQUE (stream_id, stream_sequence))"),
         "floor table");
    const auto pair = must(crypto::ed25519_generate(), "key");
    std::int64_t sequence = 0;
    for (auto _ : state) {
        must(db.exec("BEGIN IMMEDIATE"), "begin");
        for (const auto& text : w.signed_texts) {
            const auto signature = must(crypto::ed25519_sign(pair.private_key, crypto::as_bytes(text)), "sign");
            ++sequence;
            must(db.execute_cached("INSERT INTO bench_ledger VALUES (?1, 's', ?2, ?3, ?4)",
                                   crypto::Uuid::random_v4().hyphenated(), sequence, text,
                                   std::string(crypto::as_text(signature))),
                 "insert");
        }
        must(db.exec("COMMIT"), "commit");
    }
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_FloorThousandSignaturesAndRawInserts)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ExportNoChange(benchmark::State& state) {
    auto& w = world();
    auto db = must(workspace::open_database(w.root), "database");
    for (auto _ : state) {
        const auto written = must(vault::materialize_vault_continuity_events_for_authority(db, w.authority), "export");
        if (written != 0) {
            state.SkipWithError("a no-change export wrote events");
            break;
        }
    }
}
BENCHMARK(BM_ExportNoChange)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FloorThousandLookupsByEventId(benchmark::State& state) {
    auto& w = world();
    auto db = must(workspace::open_database(w.root), "database");
    for (auto _ : state) {
        for (const auto& id : w.event_ids) {
            const auto found = must(db.query_one_cached(
                                        "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
                                        [](const storage::Statement&) { return true; }, "account.7", id),
                                    "lookup");
            benchmark::DoNotOptimize(found);
        }
    }
}
BENCHMARK(BM_FloorThousandLookupsByEventId)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints each measurement's ratio to its floor after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred) m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ratio = [&](const std::string& measured, const std::string& floor) {
            for (const auto& [name, time] : m_times) {
                if (!name.starts_with(measured)) continue;
                for (const auto& [floor_name, floor_time] : m_times)
                    if (floor_name.starts_with(floor))
                        std::printf("ratio %s / %s = %.2f\n", name.c_str(), floor_name.c_str(), time / floor_time);
            }
        };
        ratio("BM_ExportThousandNewRevisions", "BM_FloorThousandSignaturesAndRawInserts");
        ratio("BM_ExportNoChange", "BM_FloorThousandLookupsByEventId");
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
