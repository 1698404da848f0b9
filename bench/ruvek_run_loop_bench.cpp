// What the run engine costs per iteration: one run of 20 iterations with 5
// tool calls each (fs.read of five workspace files, run as one concurrent
// group) and a final answer, driven by the run loop against the scripted
// provider model on loopback HTTPS through the real provider client, beside
// the floor: the same store calls the loop makes per iteration
// (begin_iteration, record_tool_batch of 5 completed calls,
// finish_iteration) made directly, 20 times, on a claimed run. The ratio of
// the two is the engine's overhead per iteration (request assembly from the
// store, the provider round trip, streaming, gates, tool execution, events).
// Each benchmark iteration queues a fresh run (timing paused). Keys: the OS
// keyring (a private gnome-keyring on a private D-Bus session). Also: how
// soon Stop takes effect while an answer streams, beside the floor of a
// cancel found at the run's first yield point.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "ondova/crypto/os_key_store.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ruvek/migrations/run.h"
#include "ruvek/run_stream/run_event.h"
#include "ruvek/runtime/runtime.h"
#include "ruvek/runtime/scripted_provider.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/store.h"
#include "ruvek/tool_runtime/environment.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;
using ruvek::runtime::testing_support::ScriptedCall;
using ruvek::runtime::testing_support::ScriptedProvider;

constexpr int ITERATIONS = 20;
constexpr int CALLS = 5;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ruvek_run_loop_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

void must(Result<void> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
}

ondova::crypto::ContinuityKeyStore& real_keyring() {
    static std::unique_ptr<test::KeyringSession> session = [] {
        auto started = test::KeyringSession::start();
        if (!started) die(started.error());
        return std::move(*started);
    }();
    static ondova::crypto::OsContinuityKeyStore store;
    return store;
}

// A signed-in workspace database with the store of account.3 opened, and a
// workspace folder of ITERATIONS * CALLS small files.
struct Fixture {
    test::TempDir dir;
    test::TempDir workspace;
    std::unique_ptr<ruvek::store::RuvekStore> store;
    int turns = 0;
    // A second handle on the same store, for a cancel asked from another thread.
    std::unique_ptr<ruvek::store::RuvekStore> canceller;
};

std::unique_ptr<Fixture> make_fixture(ondova::crypto::ContinuityKeyStore& keys) {
    auto dir = must(test::TempDir::create("ruvek-run-loop-bench"), "temp dir");
    auto workspace = must(test::TempDir::create("ruvek-run-loop-workspace"), "workspace");
    for (int i = 0; i < ITERATIONS * CALLS; ++i)
        must(workspace.write_file(fmt::format("notes/{}.md", i), fmt::format("Note {} with a line of text.\n", i)),
             "note");
    const std::string path = dir.file("talix.db");
    {
        auto db = must(storage::Connection::open(path), "open");
        must(db.apply_recipe(), "recipe");
        must(workspace::create_core_tables(db), "core tables");
        must(ondova::migrations::create_ledger(db), "continuity ledger");
        must(ondova::migrations::apply_all(db, ondova::migrations::MIGRATIONS), "continuity schema");
        must(ruvek::migrations::apply_with_account_crypto_failpoint(db, true, keys), "assistant schema");
        must(db.exec("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at)"
                     " VALUES ('default', 'signed_in', 3, '', 1, 't');"
                     "INSERT INTO ondova_account_authority (id, active_account_ref, authority_revision,"
                     " transition_state, updated_at) VALUES ('default', 'account.3', 1, 'active', 't')"
                     " ON CONFLICT (id) DO UPDATE SET active_account_ref = 'account.3', transition_state = 'active'"),
             "authority");
    }
    auto cipher = std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(path, keys);
    auto store = std::make_unique<ruvek::store::RuvekStore>(must(
        ruvek::store::RuvekStore::open_for_authority(
            path, cipher, {.owner_account_ref = "account.3", .account_id = 3, .authority_revision = 1}),
        "store"));
    auto canceller = std::make_unique<ruvek::store::RuvekStore>(must(
        ruvek::store::RuvekStore::open_for_authority(
            path, cipher, {.owner_account_ref = "account.3", .account_id = 3, .authority_revision = 1}),
        "second store"));
    return std::make_unique<Fixture>(
        Fixture{std::move(dir), std::move(workspace), std::move(store), 0, std::move(canceller)});
}

ruvek::types::RuvekRun queue_run(Fixture& fixture) {
    auto prepared = must(fixture.store->prepare_turn({.content = "Read my notes",
                                                      .conversation_id = std::nullopt,
                                                      .request_id = fmt::format("bench-{}", ++fixture.turns),
                                                      .allow_memory_read = std::nullopt}),
                         "turn");
    return std::get<ruvek::types::QueuedRun>(prepared).run;
}

json::Value read_arguments(const Fixture& fixture, int n) {
    return {{"path", (fixture.workspace.path() / fmt::format("notes/{}.md", n)).string()}};
}

void BM_RunLoop_20x5_ScriptedProvider(benchmark::State& state) {
    const auto fixture = make_fixture(real_keyring());
    auto provider = must(ScriptedProvider::start(), "provider stand-in");
    auto client = must(provider->client(), "client");
    const auto environment = must(ruvek::tool_runtime::RuvekToolEnvironment::open(fixture->workspace.path()), "env");
    for (auto _ : state) {
        state.PauseTiming();
        const auto run = queue_run(*fixture);
        for (int i = 0; i < ITERATIONS; ++i) {
            std::vector<ScriptedCall> calls;
            for (int c = 0; c < CALLS; ++c)
                calls.push_back({fmt::format("call-{}-{}", i, c), "fs.read", read_arguments(*fixture, i * CALLS + c)});
            provider->push(ruvek::runtime::testing_support::calls(std::move(calls)));
        }
        provider->push(ruvek::runtime::testing_support::answer("Read all the notes."));
        state.ResumeTiming();

        ruvek::runtime::RuvekRuntime runtime(*fixture->store, client);
        runtime.set_tool_environment(&environment);
        auto outcome = runtime.execute_existing_run(run.run_id);
        if (!outcome || outcome->run.status != "completed" || outcome->run.iteration_count != ITERATIONS + 1) {
            state.SkipWithError(outcome ? ("run ended " + outcome->run.status).c_str() : outcome.error().c_str());
            break;
        }
    }
    state.counters["iterations"] = ITERATIONS;
    state.counters["calls_per_iteration"] = CALLS;
}

// The floor: the loop's per-iteration store calls, made directly.
void BM_StoreCallsOnly_20x5(benchmark::State& state) {
    const auto fixture = make_fixture(real_keyring());
    for (auto _ : state) {
        state.PauseTiming();
        const auto queued = queue_run(*fixture);
        ruvek::store::LiveRun live("account.3", queued.run_id);
        must(fixture->store->claim_run(queued.run_id), "claim");
        state.ResumeTiming();
        for (int i = 1; i <= ITERATIONS; ++i) {
            ruvek::types::ProviderChatResponse reply{.provider = "openai", .model = "gpt-test", .content = std::nullopt,
                                                     .tool_calls = {}, .response_id = fmt::format("resp-{}", i),
                                                     .reported_model = std::nullopt,
                                                     .usage = {{"prompt_tokens", 9}, {"completion_tokens", 4}}};
            std::vector<ruvek::types::RuvekToolExchangeRecord> records;
            for (int c = 0; c < CALLS; ++c) {
                ruvek::types::ProviderToolCall call{fmt::format("call-{}-{}", i, c), "fs.read",
                                                    read_arguments(*fixture, (i - 1) * CALLS + c)};
                reply.tool_calls.push_back(call);
                records.push_back({.call = call, .status = "completed", .summary = "Read a workspace file",
                                   .error_message = std::nullopt, .output = {{"text", "Note with a line of text.\n"}},
                                   .provider_result = {{"text", "Note with a line of text.\n"}},
                                   .proof = {{"bytes", 28}, {"phase", i}, {"iteration", i}},
                                   .approval_preview = std::nullopt});
            }
            must(fixture->store->begin_iteration(queued.run_id, i), "begin iteration");
            must(fixture->store->record_tool_batch(queued.run_id, reply, records, i, "running", std::nullopt,
                                                   std::nullopt),
                 "record batch");
            must(fixture->store->finish_iteration(queued.run_id, i, reply, CALLS, 0), "finish iteration");
        }
    }
    state.counters["iterations"] = ITERATIONS;
    state.counters["calls_per_iteration"] = CALLS;
}

// The token events a run emits, with when each went out.
class TokenClock final : public ruvek::run_stream::RuvekRunEventSink {
public:
    void emit(const ruvek::run_stream::RuvekRunEvent& event) override {
        if (std::holds_alternative<ruvek::run_stream::TokenDelta>(event.body))
            last_token.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::atomic<std::chrono::steady_clock::rep> last_token{0};
};

constexpr int STREAM_EVENTS = 1000;
constexpr auto STREAM_INTERVAL = std::chrono::milliseconds(10);
constexpr std::size_t CANCEL_AFTER_EVENTS = 20;

// Stop pressed while an answer streams in (one event every 10 ms, ten
// seconds in all): each iteration's time is from the cancel request's commit
// to the end of the cancelled run. The counters say how long after the
// cancel the last token event went out, the largest over all iterations.
void BM_StopWhileStreaming(benchmark::State& state) {
    const auto fixture = make_fixture(real_keyring());
    auto provider = must(ScriptedProvider::start(), "provider stand-in");
    auto client = must(provider->client(), "client");
    std::string story;
    for (int i = 0; i < STREAM_EVENTS; ++i) story += "word";
    double worst_token_ms = 0;
    for (auto _ : state) {
        const auto run = queue_run(*fixture);
        std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
        auto turn = ruvek::runtime::testing_support::answer(story);
        turn.event_interval = STREAM_INTERVAL;
        // The stand-in counts the events of every turn it has streamed.
        const std::size_t before = provider->events_sent();
        turn.after_event = [&, before](std::size_t sent) {
            if (sent - before != CANCEL_AFTER_EVENTS) return;
            must(fixture->canceller->cancel_run(run.run_id), "cancel");
            cancelled_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
        };
        provider->push(std::move(turn));
        TokenClock clock;
        ruvek::runtime::RuvekRuntime runtime(*fixture->store, client);
        runtime.set_event_sink(&clock);
        auto outcome = runtime.execute_existing_run(run.run_id);
        const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
        if (!outcome || outcome->run.status != "cancelled" || cancelled_at.load() == 0) {
            state.SkipWithError(outcome ? ("run ended " + outcome->run.status).c_str() : outcome.error().c_str());
            break;
        }
        using ms = std::chrono::duration<double, std::milli>;
        const auto tick = std::chrono::steady_clock::duration(1);
        state.SetIterationTime(std::chrono::duration<double>(tick * (ended - cancelled_at.load())).count());
        if (clock.last_token.load() > cancelled_at.load())
            worst_token_ms =
                std::max(worst_token_ms, ms(tick * (clock.last_token.load() - cancelled_at.load())).count());
    }
    state.counters["last_token_after_cancel_ms_max"] = worst_token_ms;
    state.counters["stream_event_interval_ms"] = static_cast<double>(STREAM_INTERVAL.count());
}

// The floor: a run whose cancel is already stored when it starts, ended at
// its first yield point, timed the same way from the cancel to the end.
void BM_StopBeforeTheProviderCall(benchmark::State& state) {
    const auto fixture = make_fixture(real_keyring());
    auto provider = must(ScriptedProvider::start(), "provider stand-in");
    auto client = must(provider->client(), "client");
    for (auto _ : state) {
        const auto run = queue_run(*fixture);
        must(fixture->canceller->cancel_run(run.run_id), "cancel");
        const auto cancelled = std::chrono::steady_clock::now();
        ruvek::runtime::RuvekRuntime runtime(*fixture->store, client);
        auto outcome = runtime.execute_existing_run(run.run_id);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count());
        if (!outcome || outcome->run.status != "cancelled") {
            state.SkipWithError(outcome ? ("run ended " + outcome->run.status).c_str() : outcome.error().c_str());
            break;
        }
    }
}

}  // namespace

BENCHMARK(BM_StopWhileStreaming)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_StopBeforeTheProviderCall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);
BENCHMARK(BM_RunLoop_20x5_ScriptedProvider)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StoreCallsOnly_20x5)->Unit(benchmark::kMillisecond)->MinTime(2.0);
