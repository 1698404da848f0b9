// The API-key vault's two costs that grow with use, each beside its floor in
// one run, on a real workspace database (WAL, the workspace's connection
// recipe) and the real OS keyring (a private gnome-keyring on a private bus,
// never the user's):
//  - node agent key authentication with 1, 100 and 10,000 keys of the owner
//    (every key compared in constant time, no early exit) against one
//    SHA-256, an indexed SELECT by key_hash and the same last-use UPDATE;
//  - create_api_vault_entry through its command (frame, unlock check, two
//    transactions around the keyring write) against one keyring write plus
//    the entry, clean-up intent and receipt rows inserted raw.
// The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "accounts/account_authority.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "keyring/credential_store.h"
#include "keyring_bench.h"
#include "storage/sqlite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/authority.h"
#include "vault/commands.h"
#include "vault/node_key_auth.h"
#include "vault/vocabulary.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using bench::must;

struct World {
    std::optional<test::TempDir> dir;
    std::filesystem::path root;
    test::ScopedEnv env;
    std::int64_t revision = 0;

    World() {
        bench::start_private_keyring();
        dir.emplace(must(test::TempDir::create("talix-vault-bench"), "temp dir"));
        root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        must(workspace::initialize_workspace_at(root), "workspace");
        auto db = must(workspace::open_database(root), "database");
        must(test::sign_in_workspace_account(db, 7), "sign-in");
        revision = must(accounts::authority::active(db), "authority").authority_revision;
        must(vault::set_vault_owner_unlocked("account.7", revision, true), "unlock");
        // The floor's index, and its own table for the raw inserts.
        must(db.exec("CREATE INDEX IF NOT EXISTS bench_keys_by_hash ON vault_agent_keys (key_hash)"), "index");
    }
};

World& world() {
    static World w;
    return w;
}

// The owner's keys made `count`; the last one's text is returned.
std::string keys_for(std::size_t count) {
    static std::map<std::size_t, std::string> made;
    if (auto found = made.find(count); found != made.end()) return found->second;
    auto db = must(workspace::open_database(world().root), "database");
    must(db.exec("DELETE FROM vault_agent_key_receipts; DELETE FROM vault_agent_keys"), "clear");
    must(db.exec("BEGIN"), "begin");
    std::string last;
    for (std::size_t i = 0; i < count; ++i) {
        const SecretString key = vault::generate_node_agent_key();
        last = std::string(key.reveal());
        must(db.execute("INSERT INTO vault_agent_keys VALUES ('account.7', ?1, ?2, 'Key', '[\"node:read\"]', ?3,"
                        " 'TALIX_OS_NODE_AGENT_KEY', ?4, 'active', 1, 't', 't', NULL, NULL)",
                        vault::new_agent_key_id(), "agent-" + std::to_string(i), crypto::sha256_hex(last),
                        vault::new_agent_secret_ref()),
             "key row");
    }
    must(db.exec("COMMIT"), "commit");
    made.clear();
    made[count] = last;
    return last;
}

void BM_NodeKeyAuthentication(benchmark::State& state) {
    const std::string key = keys_for(static_cast<std::size_t>(state.range(0)));
    auto db = must(workspace::open_database(world().root), "database");
    for (auto _ : state) {
        auto auth = vault::authenticate_node_agent_key(db, "account.7", key, "node:read");
        if (!auth) {
            state.SkipWithError(auth.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(auth->key_id);
    }
}
BENCHMARK(BM_NodeKeyAuthentication)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_FloorHashIndexedSelectAndUpdate(benchmark::State& state) {
    const std::string key = keys_for(static_cast<std::size_t>(state.range(0)));
    auto db = must(workspace::open_database(world().root), "database");
    for (auto _ : state) {
        const std::string hash = crypto::sha256_hex(key);
        auto row = db.query_one_cached(
            "SELECT key_id FROM vault_agent_keys WHERE owner_account_ref = ?1 AND key_hash = ?2",
            [](const storage::Statement& s) { return s.column_text(0); }, "account.7", hash);
        if (!row || !*row) {
            state.SkipWithError("no row");
            break;
        }
        if (!db.execute_cached("UPDATE vault_agent_keys SET last_used_at=?3, updated_at=?3 WHERE owner_account_ref=?1"
                               " AND key_id=?2 AND state='active'",
                               "account.7", **row, vault::now())) {
            state.SkipWithError("update failed");
            break;
        }
    }
}
BENCHMARK(BM_FloorHashIndexedSelectAndUpdate)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CreateApiVaultEntry(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        vault::CreateApiVaultEntryCommandInput input;
        input.expected_account_ref = "account.7";
        input.expected_authority_revision = w.revision;
        input.request_id = crypto::Uuid::random_v4().hyphenated();
        input.friendly_label = "Bench key";
        input.secret = "sk-bench-secret-0123456789";
        input.sync_policy = "desktop-only";
        auto created = vault::create_api_vault_entry(input);
        if (!created) {
            state.SkipWithError(created.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(created->receipt_id);
    }
}
BENCHMARK(BM_CreateApiVaultEntry)->Unit(benchmark::kMicrosecond);

void BM_FloorKeyringWriteAndRawRows(benchmark::State& state) {
    auto db = must(workspace::open_database(world().root), "database");
    for (auto _ : state) {
        const std::string entry = vault::new_entry_id();
        const std::string locator = vault::new_secret_ref();
        auto handle = keyring::linux::Entry::create(vault::PROVIDER_SECRET_SERVICE, locator);
        if (!handle || !handle->set_password("sk-bench-secret-0123456789")) {
            state.SkipWithError("keyring write failed");
            break;
        }
        const std::string t = vault::now();
        auto tx = storage::Transaction::begin(db);
        bool ok = tx.has_value();
        ok = ok && db.execute_cached(
                       "INSERT INTO vault_entries VALUES ('account.7', ?1, 'openai', 'OpenAI', 'Bench key', 'api_key',"
                       " 'TALIX_OS_PROVIDER_SECRET', ?2, 0, 0, 'unverified', '[\"chat\"]', 'unknown', NULL, 'dev', 'local',"
                       " 'desktop-only', 'local-only', 'active', 1, NULL, ?3, ?3, NULL)",
                       entry, locator, t)
                       .has_value();
        ok = ok && db.execute_cached("INSERT INTO vault_cleanup_queue VALUES ('account.7', ?1, 'TALIX_OS_PROVIDER_SECRET',"
                                     " ?2, 'complete', 0, NULL, ?3, ?3)",
                                     entry, locator, t)
                       .has_value();
        ok = ok && db.execute_cached("INSERT INTO vault_operation_receipts VALUES ('account.7', ?1, ?2, 'h', 'create', ?3,"
                                     " 'openai', 'stored', 'vault_secret_stored_in_os_keyring', ?4)",
                                     vault::new_receipt_id(), crypto::Uuid::random_v4().hyphenated(), entry, t)
                       .has_value();
        if (!ok || !tx->commit()) {
            state.SkipWithError("raw rows failed");
            break;
        }
    }
}
BENCHMARK(BM_FloorKeyringWriteAndRawRows)->Unit(benchmark::kMicrosecond);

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
            if (!m_times.contains(measured) || !m_times.contains(floor)) return;
            std::printf("ratio %s / %s = %.2f\n", measured.c_str(), floor.c_str(), m_times[measured] / m_times[floor]);
        };
        for (const char* n : {"1", "100", "10000"})
            ratio(std::string("BM_NodeKeyAuthentication/") + n, std::string("BM_FloorHashIndexedSelectAndUpdate/") + n);
        ratio("BM_CreateApiVaultEntry", "BM_FloorKeyringWriteAndRawRows");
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
