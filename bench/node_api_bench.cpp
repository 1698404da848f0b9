// The node-agent API at size, each beside its floor, in one run:
// - brain search over 10k standard records (TALIX_NODE_BENCH_RECORDS sets
//   another count) through HTTP on loopback (the listener's connection
//   handler and route table, the bearer key checked against the vault under
//   the transition lock, the receipt written), beside
//   brain_search_under_authority called in process with the same query and
//   limit, and beside that call followed by the receipt's commit on the
//   workspace database (the durable write every served request makes);
// - the longest wait for the account-authority transition lock that a
//   sign-out sees while 4 clients send invalid keys, and while 4 more call
//   the brain status route, whose usage collector is made to take 100 ms;
//   beside the same wait with no clients.
// Real keyring (a private gnome-keyring), real workspace database and
// memory ledger; the key is minted by the vault's own command.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/unique_fd.h"
#include "crypto/uuid.h"
#include "keyring_bench.h"
#include "node_loopback.h"
#include "memory/commands/authority.h"
#include "memory/commands/state.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/http_connection.h"
#include "ondova/listener/node/brain_routes.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/memory_bridge.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "vault/commands.h"
#include "vault/node_key_auth.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using bench::must;

int record_count() {
    const char* set = std::getenv("TALIX_NODE_BENCH_RECORDS");
    return set && std::atoi(set) > 0 ? std::atoi(set) : 10'000;
}

const int RECORDS = record_count();
constexpr const char* QUERY = "harbor";

using bench::exchange;
using bench::Loopback;
using bench::request;

struct World {
    std::optional<test::TempDir> dir;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::string key;
    std::optional<Loopback> loopback;

    World() {
        bench::start_private_keyring();
        dir.emplace(must(test::TempDir::create("node-api-bench"), "temp dir"));
        const auto root = dir->path() / "workspace";
        ::setenv("TALIX_OS_WORKSPACE_ROOT", root.c_str(), 1);
        must(workspace::initialize_workspace_at(root), "workspace");
        auto db = must(workspace::open_database(root), "database");
        ondova::identity::OsOndovaSigningKeyStore keys;
        const auto identity = must(ondova::identity::ensure_ondova_installation_identity_with_store(db, keys), "identity");
        must(test::sign_in_workspace_account(db, 42), "sign-in");
        memory = must(memory::commands::MemoryCommandState::production({
                          .memory_root = root / "system" / "memory",
                          .database_path = root / "system" / "talix.db",
                          .device_id = identity.device_id,
                          .runtime_id = identity.runtime_id,
                          .session_validator = accounts::validate_memory_account_session_during_transition,
                          .transition_lock = &accounts::authority::transition_lock(),
                          .field_cipher_source = {},
                      }),
                      "memory state");
        must(memory->activate_account(42), "memory session");
        must(ondova::memory_bridge::install_memory_continuity_state(memory), "memory install");
        seed(root / "system" / "memory" / "accounts" / "account.42" / "talix.db");

        const auto account = must(accounts::authority::active(db), "authority");
        must(vault::unlock_api_vault({account.owner_account_ref, account.authority_revision}), "vault unlock");
        auto minted = must(vault::mint_node_agent_key({account.owner_account_ref, account.authority_revision,
                                                       talix::crypto::Uuid::random_v4().hyphenated(), "agent.bench",
                                                       "Bench", {"brain:read", "brain:search"}}),
                           "mint");
        key = std::string(minted.revealed_key->reveal());
        loopback.emplace();
    }

    // RECORDS standard records, one in five matching the query (the first
    // of every five).
    static void seed(const std::filesystem::path& ledger) {
        auto db = must(storage::Connection::open(ledger.string()), "ledger");
        must(db.exec("BEGIN IMMEDIATE"), "begin");
        must(db.exec(fmt::format(
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
                 " INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,"
                 " project_id, thread_id, provenance_json, confidence, assertion_state, revision, tombstone,"
                 " hlc_wall_time, hlc_counter, hlc_node_id, origin_device_id, event_id, content_hash, created_at,"
                 " updated_at, field_classification)"
                 " SELECT printf('memory.%06d', i), 'fact', 'Title ' || i,"
                 " CASE WHEN i % 5 = 0 THEN 'notes about the harbor and boat ' || i ELSE 'plain body ' || i END,"
                 " '{{\"type\":\"fact\"}}', json_array('tag' || (i % 13)), '[]', NULL, NULL,"
                 " '{{\"sourceKind\":\"bench\",\"originDeviceId\":\"device.desk\",\"capturedAt\":\"2025-05-01T00:00:00Z\"}}',"
                 " 0.7, 'active', 1, 0,"
                 " printf('2025-05-%02dT%02d:%02d:%02dZ', 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60), 0,"
                 " 'device.desk', 'device.desk', 'event.' || i, 'hash',"
                 " printf('2025-05-%02dT%02d:%02d:%02dZ', 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60),"
                 " printf('2025-05-%02dT%02d:%02d:%02dZ', 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60),"
                 " 'standard' FROM n",
                 RECORDS - 1)),
             "seed");
        must(db.exec("COMMIT"), "commit");
    }
};

World& world() {
    static World made;
    return made;
}

void BM_BrainSearchOverHttp(benchmark::State& state) {
    auto& w = world();
    const std::string req = request("POST", "/v1/brain/search", w.key, fmt::format(R"({{"query":"{}"}})", QUERY));
    for (auto _ : state) {
        // The per-key limit (60 a minute) would refuse the rest of the run;
        // the admission itself still runs on each request.
        ondova::listener::node::node_agent_rate_limiter().clear();
        const int status = exchange(w.loopback->port(), req);
        if (status != 200) state.SkipWithError(fmt::format("status {}", status).c_str());
    }
}
BENCHMARK(BM_BrainSearchOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrainSearchInProcessFloor(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto found = memory::commands::brain_search_under_authority(*w.memory, "account.42", QUERY, 8);
        if (!found || found->total_standard_matches != (RECORDS + 4) / 5)
            state.SkipWithError(found ? "wrong match count" : found.error().c_str());
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_BrainSearchInProcessFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same call, then the receipt and the key's last-use stamp committed on
// the workspace database as the route does: what HTTP adds beyond this is
// the transport, the route table and the key check.
void BM_BrainSearchInProcessWithReceiptFloor(benchmark::State& state) {
    auto& w = world();
    auto db = must(workspace::open_database(w.dir->path() / "workspace"), "database");
    const auto key = must(vault::check_node_agent_key(db, "account.42", w.key, "brain:search"), "key");
    for (auto _ : state) {
        auto found = memory::commands::brain_search_under_authority(*w.memory, "account.42", QUERY, 8);
        if (!found || found->total_standard_matches != (RECORDS + 4) / 5)
            state.SkipWithError(found ? "wrong match count" : found.error().c_str());
        benchmark::DoNotOptimize(found);
        auto receipt = vault::record_node_agent_key_use(db, key, "brain.search", "read", "bench");
        if (!receipt) state.SkipWithError(receipt.error().c_str());
    }
}
BENCHMARK(BM_BrainSearchInProcessWithReceiptFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sign-outs' waits for the transition lock: alone (0), while 4 clients send
// invalid keys (1), and while those 4 and 4 more calling the status route
// (collector 100 ms) run (2).
void BM_SignOutLockWait(benchmark::State& state) {
    auto& w = world();
    ondova::listener::node::set_brain_usage_source([]() -> Result<json::Value> {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return json::Value::object();
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    if (state.range(0)) {
        for (int i = 0; i < 4; ++i) {
            clients.emplace_back([&, i] {
                const std::string bad = request("POST", "/v1/brain/read", fmt::format("talix_node_invalid{:032}", i),
                                                R"({"memoryId":"memory.000001"})");
                while (!stop) (void)exchange(w.loopback->port(), bad);
            });
            if (state.range(0) < 2) continue;
            clients.emplace_back([&] {
                const std::string status = request("GET", "/v1/brain/status", w.key);
                while (!stop) (void)exchange(w.loopback->port(), status);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    double longest = 0;
    double total = 0;
    std::int64_t waits = 0;
    for (auto _ : state) {
        {
            const auto start = std::chrono::steady_clock::now();
            auto guard = accounts::authority::transition();
            const double waited =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (!guard) state.SkipWithError(guard.error().c_str());
            longest = std::max(longest, waited);
            total += waited;
            ++waits;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (auto& client : clients) client.join();
    ondova::listener::node::set_brain_usage_source({});
    state.counters["longest_wait_ms"] = longest;
    state.counters["mean_wait_ms"] = waits ? total / static_cast<double>(waits) : 0;
}
BENCHMARK(BM_SignOutLockWait)->Arg(0)->Arg(1)->Arg(2)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
