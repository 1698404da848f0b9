// Execution of a prepared transfer of 10,000 plan rows and 5,000 memory
// records on a workspace made by the workspace's initialisation, with the
// real keyring (private gnome-keyring) and the account-service stand-in on
// loopback HTTPS: the whole step (the checks and dry runs, sign-in,
// confirmation and approval, snapshot, move, verification, receipt and
// completion) beside its floor, the engine's apply of the same plan alone
// on an identical copy of the workspace. The report gives both times, their
// ratio, and how long the account-authority transition lock was held, as
// seen by a thread that tries the lock every 100 microseconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "account_transfer/journal.h"
#include "account_transfer/preview/command/command.h"
#include "account_transfer/requests/control_actions.h"
#include "account_transfer/requests/execute.h"
#include "account_transfer/run.h"
#include "account_transfer/tables.h"
#include "account_transfer/service/transport.h"
#include "account_transfer/state_folder.h"
#include "accounts/account_authority.h"
#include "workspace/workspace_root.h"
#include "dispatcher/record_codec.h"
#include "memory/cipher/key_store.h"
#include "memory/ledger/store.h"
#include "memory/wiki/store.h"
#include "plan_rows.h"
#include "plans/store.h"
#include "signed_in_workspace.h"
#include "support/account_service_standin.h"
#include "support/numbered_memory_record.h"

namespace {

using namespace talix;
using namespace talix::account_transfer;
using bench::must;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view SOURCE = "account.8";
constexpr std::string_view DESTINATION = "account.7";
constexpr std::string_view SOURCE_LOGIN = "sam@example.com";
constexpr std::string_view DESTINATION_LOGIN = "ada@example.com";
constexpr std::string_view PASSWORD = "bench password";
constexpr int PLAN_ROWS = 10000;
constexpr int MEMORY_RECORDS = 5000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

consent::Password password() { return must(consent::Password::make(std::string(PASSWORD)), "password"); }

memory::types::MemoryRecord memory_record(int i) {
    return must(test::numbered_memory_record(i, SOURCE, "agent.w"), "record");
}

void seed(const fs::path& root, storage::Connection db) {
    bench::seed_plan_rows(db, SOURCE, PLAN_ROWS);
    for (std::string_view account : {SOURCE, DESTINATION}) {
        must(memory::cipher::load_or_create(account), "key");
        const fs::path ledger = migrate::ledger_database(root, account);
        fs::create_directories(ledger.parent_path());
        auto store = must(memory::ledger::MemoryStore::open(ledger.string()), "ledger");
        must(memory::wiki::ensure_schema(store.connection()), "wiki schema");
        if (account != SOURCE) continue;
        for (int i = 0; i < MEMORY_RECORDS; ++i) must(store.write(memory_record(i), std::nullopt), "memory write");
    }
}

// The longest stretch during which another thread held the transition lock.
class TransitionWatch {
public:
    TransitionWatch()
        : m_thread([this] {
              std::optional<Clock::time_point> held_since;
              while (!m_stop.load()) {
                  auto tried = accounts::authority::transition_lock().try_lock("poisoned");
                  const auto now = Clock::now();
                  if (!tried) {
                      if (!held_since) held_since = now;
                  } else {
                      if (held_since) m_longest = std::max(m_longest, std::chrono::duration<double>(now - *held_since).count());
                      held_since.reset();
                  }
                  tried.reset();
                  std::this_thread::sleep_for(std::chrono::microseconds(100));
              }
          }) {}
    double stop() {
        m_stop = true;
        m_thread.join();
        return m_longest;
    }

private:
    std::atomic<bool> m_stop{false};
    double m_longest = 0;
    std::thread m_thread;
};

void BM_ExecuteBesideTheEnginesApply(benchmark::State& state) {
    auto ws = bench::signed_in_workspace("talix-transfer-execute-bench", 7);
    seed(ws->root, ws->open());
    const fs::path data = ws->dir.path() / "data";
    fs::create_directories(data);
    ws->env.set("XDG_DATA_HOME", data.string());
    auto service = must(test::AccountServiceStandin::start(std::string(DESTINATION_LOGIN), std::string(PASSWORD), 7),
                        "account service");
    service->add_account(std::string(SOURCE_LOGIN), std::string(PASSWORD), 8);
    ws->env.set("TALIX_ACCOUNT_SERVICE_URL", service->base_url());
    ws->env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", service->ca_file().string());

    // The floor's workspace: the same files before anything moved.
    const fs::path floor_root = ws->dir.path() / "floor-workspace";
    fs::copy(ws->root, floor_root, fs::copy_options::recursive);

    const auto prepared = must(requests::control_prepare({std::string(SOURCE), std::string(SOURCE_LOGIN),
                                                          std::string(DESTINATION_LOGIN), password(), std::nullopt}),
                               "prepare");
    const std::string transfer_id = prepared["transferId"];

    const migrate::KeyringCiphers ciphers;
    auto transport = must(service::HttpTransport::production(), "transport");
    requests::TransferContext context;
    context.retry_delay = std::chrono::milliseconds(0);
    context.transport = &transport;
    context.ciphers = &ciphers;
    context.workspace_root = ws->root;
    context.state_folder = state_folder(must(workspace::install_root(), "install root"));
    context.preview = [](std::string_view source) { return preview::preview_for_signed_in(source); };

    double execute_s = 0, floor_s = 0, hold_s = 0;
    for (auto _ : state) {
        context.now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        TransitionWatch watch;
        const auto start = Clock::now();
        auto result = must(requests::execute(context, {transfer_id, std::string(DESTINATION_LOGIN), password()}),
                           "execute");
        execute_s = seconds_since(start);
        hold_s = watch.stop();
        if (result["inserted"].get<std::int64_t>() != PLAN_ROWS + MEMORY_RECORDS) bench::die("execute moved too little");

        migrate::Ctx plan;
        plan.workspace = floor_root;
        plan.source = std::string(SOURCE);
        plan.destination = std::string(DESTINATION);
        plan.source_name = "sam";
        plan.ciphers = &ciphers;
        plan.page_size = 500;
        plan.transfer_id = transfer_id;
        auto fingerprint = must(migrate::source_fingerprint(plan), "fingerprint");
        auto journal = must(migrate::Journal::open(ws->dir.path() / "floor.jsonl", transfer_id, plan, fingerprint),
                            "journal");
        const auto floor_start = Clock::now();
        auto report = must(migrate::apply(plan, journal), "apply");
        floor_s = seconds_since(floor_start);
        benchmark::DoNotOptimize(report);
    }
    state.counters["execute_s"] = execute_s;
    state.counters["apply_floor_s"] = floor_s;
    state.counters["ratio"] = floor_s > 0 ? execute_s / floor_s : 0;
    state.counters["transition_lock_hold_s"] = hold_s;
}
BENCHMARK(BM_ExecuteBesideTheEnginesApply)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
