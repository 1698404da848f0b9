// The round trip of a small Ruvek command through the real dispatcher and a
// real PoolExecutor (call, blocking pool, answer posted back to the
// "main" queue this thread drains): once with nothing else in flight, and
// once while an MCP refresh waits on a server that answers only after 9 s
// and a turn waits on its provider. The small command is the runtime
// snapshot of an account with a few conversations; each call pays the whole
// fence (transition lock, authority, session check against the keyring, a
// store opening). The keyring is a private gnome-keyring on a private D-Bus
// session, the MCP server a real child process on standard I/O and the
// provider the scripted stand-in on loopback HTTPS, all as the tests start
// them. The command called as a plain function is the floor. The run ends
// by checking that the refresh was still waiting when
// the last measured call answered and that it then ended "ready".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "common/ids.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "keyring/credential_store.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "ruvek/runtime/scripted_provider.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using dispatcher::testing::AnswerLog;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ruvek_command_latency_bench: %s\n", what.c_str());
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

constexpr const char* CREDENTIAL_REF = "account:7:provider:openai:secret-1";
constexpr int CONVERSATIONS = 20;
// The server is started at once but speaks only after this long; the
// client's reply deadline is 10 s.
constexpr int SERVER_SILENCE_SECONDS = 9;

struct Workspace {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::filesystem::path root;
    std::unique_ptr<ruvek::runtime::testing_support::ScriptedProvider> provider;
    std::shared_ptr<ruvek::integration::RuvekCommandState> state;
    std::shared_ptr<dispatcher::StateRegistry> states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue main;
    std::shared_ptr<dispatcher::PoolExecutor> executor;
    std::optional<dispatcher::Dispatcher> commands;

    Workspace() {
        keyring = must(test::KeyringSession::start(), "keyring");
        dir.emplace(must(test::TempDir::create("talix-ruvek-latency-bench"), "temp dir"));
        root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        must(workspace::initialize_workspace_at(root), "initialise workspace");
        {
            auto db = must(workspace::open_database(root), "open database");
            must(test::sign_in_workspace_account(db, 7, std::chrono::hours(24)), "sign-in");
        }

        provider = must(ruvek::runtime::testing_support::ScriptedProvider::start(), "provider");
        auto production = must(ruvek::integration::RuvekCommandState::production(root, nullptr), "state");
        // The account's verified provider, as a verification leaves it.
        state = std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
            .workspace_root = root,
            .memory = nullptr,
            .field_cipher = production->field_cipher(),
            .credentials = production->credentials(),
            .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
            .validate_memory_session = true,
            .provider_endpoints = provider->endpoints(),
            .provider_state = [](ruvek::store::RuvekStore&) -> Result<ruvek::types::RuvekProviderState> {
                return ruvek::types::RuvekProviderState{true,       "openai", "api_key",
                                                        "verified", true,     "gpt-test",
                                                        std::string(CREDENTIAL_REF)};
            },
        });
        must(state->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF, "sk-scripted-bench-key"),
             "provider key");
        states->manage(state);
        executor = std::make_shared<dispatcher::PoolExecutor>(
            dispatcher::PoolExecutor::Options{}, [this](dispatcher::Task task) { main.post(std::move(task)); });
        commands.emplace(must(dispatcher::Dispatcher::create({ruvek::commands::command_table()}, states, executor),
                              "dispatcher"));
        fill();
    }

    void fill() {
        auto store = must(state->open_store_for_authority({"account.7", 7, 1}), "open store");
        for (int c = 0; c < CONVERSATIONS; ++c) {
            auto summary = must(store.create_conversation("Conversation " + std::to_string(c)), "conversation");
            must(store.insert_message(summary.conversation_id, std::nullopt, std::nullopt, "user", "Hello", "completed",
                                      json::Value::object()),
                 "message");
        }
    }

    // Sends a call; the answer is still to come.
    std::shared_ptr<AnswerLog> send(const std::string& command, json::Value arguments) {
        auto call = dispatcher::testing::make_call(command, std::move(arguments), app, [this] { main.wake(); });
        commands->handle(std::move(call.invocation));
        return call.log;
    }
    // Runs the main queue until `log` is answered; the answer.
    dispatcher::testing::AnswerLog::Answer receive(const std::shared_ptr<AnswerLog>& log) {
        while (log->count() == 0)
            if (!main.run_next([&] { return log->count() > 0; })) break;
        if (log->count() == 0) die("no answer");
        return log->answers()[0];
    }
    json::Value call(const std::string& command, json::Value arguments, const char* what) {
        const auto answer = receive(send(command, std::move(arguments)));
        auto value = json::parse_strict(answer.value.dump());
        if (answer.status != dispatcher::ReplyStatus::resolved || !value)
            die(std::string(what) + ": " + answer.value.dump());
        return *value;
    }

    std::string run_status(const std::string& run_id) {
        auto db = must(workspace::open_database(root), "open database");
        auto status = must(db.query_one("SELECT status FROM ruvek_runs WHERE run_id = ?1",
                                        [](const storage::Statement& r) { return r.column_text(0); }, run_id),
                           "run status");
        return status.value_or("-");
    }
    void exec(const std::string& sql) {
        auto db = must(workspace::open_database(root), "open database");
        must(db.exec(sql), "update");
    }
};

Workspace& workspace_once() {
    static Workspace w;
    return w;
}

// One round trip; the slowest one of a run is reported beside the mean.
void small_command(Workspace& w, double& slowest_ms) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = w.receive(w.send("read_ruvek_runtime_snapshot", json::Value::object()));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (answer.status != dispatcher::ReplyStatus::resolved) die("snapshot: " + answer.value.dump());
    benchmark::DoNotOptimize(answer);
    slowest_ms = std::max(slowest_ms, took.count());
}

void BM_SmallCommandRoundTrip_Idle(benchmark::State& st) {
    Workspace& w = workspace_once();
    double slowest_ms = 0;
    for (auto _ : st) small_command(w, slowest_ms);
    st.counters["slowest_ms"] = slowest_ms;
}

// The same command called as a plain function on this thread: the fence
// and the snapshot without the dispatcher, the worker and the main queue.
void BM_SmallCommandDirect_Floor(benchmark::State& st) {
    Workspace& w = workspace_once();
    for (auto _ : st) {
        auto snapshot = ruvek::commands::read_ruvek_runtime_snapshot(*w.state);
        if (!snapshot) die("snapshot: " + snapshot.error());
        benchmark::DoNotOptimize(snapshot);
    }
}

void BM_SmallCommandRoundTrip_WhileRefreshAndTurnWait(benchmark::State& st) {
    Workspace& w = workspace_once();

    // The MCP server: started at once, silent for 9 s, then a real server.
    const std::string script = "sleep " + std::to_string(SERVER_SILENCE_SECONDS) + "; exec python3 '" +
                               talix::test::in_source_tree(TALIX_MCP_TEST_SERVER) + "'";
    w.call("save_ruvek_mcp_server",
           {{"input", {{"name", "Silent"}, {"transport", "stdio"}, {"command", "sh"}, {"args", {"-c", script}},
                       {"enabled", true}}}},
           "save server");

    // A turn whose provider call waits until the measurement is over: the
    // first turn of a conversation fails (the store froze no provider into
    // it), is given the verified provider, and its retry is the turn that
    // waits.
    const json::Value sent = w.call(
        "execute_ruvek_turn", {{"input", {{"content", "hello"}, {"requestId", "req-bench-1"}}}}, "turn");
    const std::string failed = sent["run"]["runId"].get<std::string>();
    for (int i = 0; w.run_status(failed) != "failed"; ++i) {
        if (i == 12'000) die("the first turn never ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    w.exec("UPDATE ruvek_runs SET provider = 'openai', provider_method = 'api_key', credential_ref = '" +
           std::string(CREDENTIAL_REF) + "' WHERE run_id = '" + failed + "'");
    std::promise<void> measured;
    std::shared_future<void> release = measured.get_future().share();
    std::promise<void> reached;
    auto provider_reached = reached.get_future();
    auto turn = ruvek::runtime::testing_support::answer("Answered after the measurement.");
    turn.before_answer = [release, reached = std::make_shared<std::promise<void>>(std::move(reached))] {
        reached->set_value();
        release.wait();
    };
    w.provider->push(std::move(turn));
    const json::Value retried = w.call("retry_ruvek_run", {{"runId", failed}}, "retry");
    const std::string run_id = retried["run"]["runId"].get<std::string>();
    provider_reached.wait();

    const auto refresh = w.send("refresh_ruvek_mcp_server", {{"serverId", "silent"}});
    // The refresh has written "connecting" in its first fence before a
    // small command sent after it is measured.
    for (;;) {
        const json::Value snapshot = w.call("read_ruvek_runtime_snapshot", json::Value::object(), "snapshot");
        if (snapshot["mcpServers"][0]["status"] == "connecting") break;
    }

    double slowest_ms = 0;
    for (auto _ : st) small_command(w, slowest_ms);
    st.counters["slowest_ms"] = slowest_ms;

    const bool refresh_waited = refresh->count() == 0;
    const bool turn_waited = w.run_status(run_id) == "running";
    measured.set_value();
    const auto refreshed = w.receive(refresh);
    st.counters["refresh_still_waiting_at_end"] = refresh_waited ? 1 : 0;
    st.counters["turn_still_waiting_at_end"] = turn_waited ? 1 : 0;
    st.counters["refresh_ready"] =
        refreshed.status == dispatcher::ReplyStatus::resolved && refreshed.value["status"] == "ready" ? 1 : 0;
    if (!refresh_waited) die("the refresh ended before the measurement did");
}

}  // namespace

BENCHMARK(BM_SmallCommandRoundTrip_Idle)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_SmallCommandDirect_Floor)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
// 40 calls fit well inside the server's 9 s of silence.
BENCHMARK(BM_SmallCommandRoundTrip_WhileRefreshAndTurnWait)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
