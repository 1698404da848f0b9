// The scheduler worker's full tick, as it runs after every phone sync
// commit (the commit moves the workspace's data version, so the tick cannot
// stay quiet), with the tray's status line refreshed at its end, on three
// signed-in workspaces (account 7, one trusted phone, the real OS keyring in
// a private gnome-keyring) holding 0, 24,000 and 240,000 phone events in the
// continuity ledger. Each round commits a write from another connection to
// each workspace, as the phone's pull does, and then ticks it; the three
// take turns in every order. Reported, medians of the rounds:
//   none_us, many_us, tenfold_us  CPU time of the tick on the calling thread
//                      (the worker's thread in the program) at 0, 24,000 and
//                      240,000 events
//   many_ratio, tenfold_ratio  each over none_us of the same round
//   facts_tenfold_us   beside it, the whole companion facts of the 240,000
//                      workspace (trusted phones, pending outbound and the
//                      latest event time), which the tray read on every
//                      tick before it read the phone count alone
//   tick_ms_per_min_tenfold  the ticks of one minute with a phone syncing
//                      every 2 s (every 5-s tick full): 12 x tenfold_us
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "background/companion_state.h"
#include "background/storage.h"
#include "continuity_keyring.h"
#include "continuity_workspace.h"
#include "dispatcher/state_registry.h"
#include "memory/ledger/store.h"
#include "must.h"
#include "scheduler/state.h"
#include "scheduler/worker.h"
#include "storage/sqlite.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using talix::bench::give_up;
using talix::bench::must;

constexpr int ROUNDS = 31;
constexpr int MANY = 24'000;
constexpr int TICKS_PER_MINUTE = 12;
constexpr std::string_view OWNER = "account.7";
constexpr std::string_view PHONE = "device.ondova.phone";

// The tray's surface as the status notifier keeps it: the last line shown.
class KeptLine final : public background::TraySurface {
public:
    void set_status_text(std::string_view text) override { line = std::string(text); }
    void set_hide_enabled(bool) override {}
    void set_tooltip(std::string_view) override {}
    std::string line;
};

// `count` phone events of account 7 in the continuity ledger, 1,000 to a
// stream, every other NOT NULL column given a filler of its type.
void plant_phone_events(storage::Connection& db, int count) {
    struct Column {
        std::string name;
        std::string type;
    };
    const auto columns = must(db.query_all(
        "SELECT name, type FROM pragma_table_info('ondova_continuity_ledger') WHERE \"notnull\" = 1 AND "
        "dflt_value IS NULL",
        [](const storage::Statement& row) { return Column{row.column_text(0), row.column_text(1)}; }));
    std::string names = "owner_account_ref, event_id, stream_id, stream_sequence, occurred_at, source_device_id, "
                        "origin_product, entity_id, entity_type";
    std::string values = "?1, ?2, ?3, ?4, ?5, ?6, 'ondova', ?2, 'cards'";
    for (const auto& column : columns) {
        if (names.find(column.name) != std::string::npos) continue;
        names += ", " + column.name;
        values += column.type.find("INT") != std::string::npos ? ", 1" : ", 'filler'";
    }
    const std::string insert = "INSERT INTO ondova_continuity_ledger (" + names + ") VALUES (" + values + ")";
    must(db.exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < count; ++i) {
        must(db.execute_cached(insert, std::string(OWNER), fmt::format("event.phone.{}", i),
                               fmt::format("stream.phone.{}", i / 1000), std::int64_t{i % 1000 + 1},
                               fmt::format("2026-03-01T09:{:02}:{:02}Z", (i / 60) % 60, i % 60), std::string(PHONE)));
    }
    must(db.exec("COMMIT"));
}

struct Workspace {
    std::string name;
    std::filesystem::path root;
    dispatcher::StateRegistry states;
    std::shared_ptr<scheduler::SchedulerState> scheduler;
    std::shared_ptr<background::BackgroundCompanionState> companion;
    std::unique_ptr<storage::Connection> phone_side;
    std::vector<double> tick_us;
    int commits = 0;
};

std::unique_ptr<Workspace> make_workspace(const std::filesystem::path& parent, std::string name, int events) {
    auto w = std::make_unique<Workspace>();
    w->name = std::move(name);
    w->root = parent / w->name;
    ::setenv("TALIX_OS_WORKSPACE_ROOT", w->root.c_str(), 1);
    must(workspace::initialize_workspace_at(w->root));
    auto db = must(workspace::open_database(w->root));
    must(test::sign_in_workspace_account(db, 7));
    must(db.exec(fmt::format(
        "INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
        "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
        "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
        "trusted_by_device_id) VALUES ('{}', 'trust.phone', '{}', 'Phone', 'ondova', 'phone', 'android', "
        "'ed25519', 'key.phone', 'AAAA', 'thumbprint.phone', 'runtime.phone', 'android', '1', '[]', "
        "'[\"sync.pull\"]', 'trusted', 1, '2026-01-01T00:00:00Z', 'device.talix.bench')",
        OWNER, PHONE)));
    plant_phone_events(db, events);
    must(db.exec("CREATE TABLE bench_phone_commits (n INTEGER)"));
    // The account's memory database, as a signed-in workspace has it.
    const auto memory_db = w->root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
    std::filesystem::create_directories(memory_db.parent_path());
    (void)must(memory::ledger::MemoryStore::open(memory_db.string()));
    w->scheduler = std::make_shared<scheduler::SchedulerState>(w->root, "device.talix.bench", &w->states);
    w->companion = std::make_shared<background::BackgroundCompanionState>(w->root, "device.talix.bench",
                                                                          background::RuntimeRecord{});
    must(w->companion->install_tray(std::make_unique<KeptLine>()));
    (void)w->states.manage(w->companion);
    w->phone_side = std::make_unique<storage::Connection>(must(workspace::open_database(w->root)));
    return w;
}

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A commit from the phone's side, then the tick it makes full.
double synced_tick(Workspace& w) {
    // The account checks find the workspace as the program's do.
    ::setenv("TALIX_OS_WORKSPACE_ROOT", w.root.c_str(), 1);
    must(w.phone_side->execute("INSERT INTO bench_phone_commits (n) VALUES (?1)", std::int64_t{++w.commits}));
    const double started = thread_cpu_us();
    scheduler::worker::run_tick(w.states, *w.scheduler);
    return thread_cpu_us() - started;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_SyncedTickWithTray_NoneVsManyPhoneEvents(benchmark::State& state) {
    bench::real_keyring();
    const auto parent = bench::folder_removed_at_exit("talix-synced-tick-bench");
    // A home without transcripts: the session index has nothing to read.
    std::filesystem::create_directories(parent / "home");
    ::setenv("HOME", (parent / "home").c_str(), 1);
    std::vector<std::unique_ptr<Workspace>> held;
    held.push_back(make_workspace(parent, "none", 0));
    held.push_back(make_workspace(parent, "many", MANY));
    held.push_back(make_workspace(parent, "tenfold", 10 * MANY));
    for (auto& w : held) {
        // The first tick recovers and opens what later ticks keep.
        (void)synced_tick(*w);
        const auto runtime = w->scheduler->runtime();
        if (!runtime || runtime->status != "ready")
            give_up("the tick of " + w->name + " did not end ready: " + (runtime ? runtime->status + ": " + runtime->detail : std::string("no runtime")));
    }
    std::vector<double> many_ratio, tenfold_ratio, facts_us;
    for (auto _ : state) {
        std::vector<std::size_t> order = {0, 1, 2};
        for (int round = 0; round < ROUNDS; ++round) {
            std::next_permutation(order.begin(), order.end());
            double spent[3] = {};
            for (const std::size_t i : order) {
                spent[i] = synced_tick(*held[i]);
                held[i]->tick_us.push_back(spent[i]);
            }
            many_ratio.push_back(spent[1] / spent[0]);
            tenfold_ratio.push_back(spent[2] / spent[0]);
            auto db = must(workspace::open_database(held[2]->root));
            const double started = thread_cpu_us();
            benchmark::DoNotOptimize(background::storage::continuity_facts(db, OWNER));
            facts_us.push_back(thread_cpu_us() - started);
        }
    }
    for (auto& w : held) {
        std::string line;
        (void)w->companion->tray.with_locked("", [&](std::unique_ptr<background::TraySurface>& surface) {
            line = static_cast<KeptLine&>(*surface).line;
        });
        if (line.find("1 trusted device") == std::string::npos)
            give_up("the tray of " + w->name + " does not show the phone: " + line);
    }
    state.counters["none_us"] = median(held[0]->tick_us);
    state.counters["many_us"] = median(held[1]->tick_us);
    state.counters["tenfold_us"] = median(held[2]->tick_us);
    state.counters["many_ratio"] = median(many_ratio);
    state.counters["tenfold_ratio"] = median(tenfold_ratio);
    state.counters["facts_tenfold_us"] = median(facts_us);
    state.counters["tick_ms_per_min_tenfold"] = TICKS_PER_MINUTE * median(held[2]->tick_us) / 1e3;
}
BENCHMARK(BM_SyncedTickWithTray_NoneVsManyPhoneEvents)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
