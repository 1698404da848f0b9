// A Ruvek turn through the command path (the real dispatcher, the command's
// fence and store openings, the run thread, the provider client) against the
// real llama-server on loopback, beside libcurl posting the same request body
// to the same server: time from the call to the first token event (first
// body byte for libcurl) and to the run's end (end of the transfer). The two
// alternate, one of each per iteration, and each figure is the median of its
// own rounds. The store holds TALIX_TURN_BENCH_MESSAGES sealed messages
// (10,000 by default) before the first measured turn. The keyring is a
// private gnome-keyring on a private D-Bus session; the request body is the
// one the product sent for a turn of the same content, recorded once by a
// loopback listener of this program.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "keyring/credential_store.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/llama_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "request_body_recorder.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ruvek_turn_bench: %s\n", what.c_str());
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
constexpr int TOKENS = 32;
constexpr const char* CONTENT = "Say something.";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The application handle of the measured turns: the time each run's first
// token event and its last event arrived.
class TimedApp final : public dispatcher::AppHandle {
public:
    void emit(std::string_view event, const json::Ordered& payload) override {
        if (event != "ruvek://run" || !payload.contains("runId")) return;
        const auto now = Clock::now();
        const std::string run_id = payload["runId"].get<std::string>();
        const std::string type = payload["type"].get<std::string>();
        std::lock_guard lock(m_mutex);
        Times& times = m_runs[run_id];
        times.trail += type + " ";
        if (type != "token") times.trail += payload.dump() + " ";
        if (type == "token" && !times.first_token) times.first_token = now;
        if (type == "run_started" && !times.run_started) times.run_started = now;
        if (type == "iteration_started" && !times.iteration_started) times.iteration_started = now;
        if (type == "token") times.last_token = now;
        if (type.starts_with("run_finished") || type == "run_error") {
            times.ended = now;
            times.failed = type == "run_error" || (payload.contains("outcome") && payload["outcome"] != "completed");
            m_changed.notify_all();
        }
    }
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows in this benchmark"); }

    struct Times {
        std::optional<Clock::time_point> run_started;
        std::optional<Clock::time_point> iteration_started;
        std::optional<Clock::time_point> first_token;
        std::optional<Clock::time_point> last_token;
        std::optional<Clock::time_point> ended;
        bool failed = false;
        std::string trail;
    };
    Times wait_for_end(const std::string& run_id) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_runs[run_id].ended.has_value(); }))
            die("run " + run_id + " never ended");
        return m_runs[run_id];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Times> m_runs;
};

int message_count() {
    const char* set = std::getenv("TALIX_TURN_BENCH_MESSAGES");
    return set ? std::atoi(set) : 10'000;
}

struct Workspace {
    std::unique_ptr<test::KeyringSession> keyring;
    std::unique_ptr<test::LlamaServer> server;
    std::optional<test::TempDir> dir;
    test::ScopedEnv env;
    std::filesystem::path root;
    std::shared_ptr<ruvek::integration::RuvekCommandState> state;
    std::shared_ptr<dispatcher::StateRegistry> states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<TimedApp> app = std::make_shared<TimedApp>();
    dispatcher::testing::MainQueue main;
    std::shared_ptr<dispatcher::PoolExecutor> executor;
    std::optional<dispatcher::Dispatcher> commands;
    std::string recorded_body;
    int requests = 0;

    Workspace() {
        keyring = must(test::KeyringSession::start(), "keyring");
        // The product's system messages alone are over a thousand of the tiny
        // model's tokens.
        server = must(test::LlamaServer::start(TOKENS, 4096), "llama-server");
        dir.emplace(must(test::TempDir::create("talix-ruvek-turn-bench"), "temp dir"));
        root = dir->path() / "workspace";
        env.set("TALIX_OS_WORKSPACE_ROOT", root.string());
        must(workspace::initialize_workspace_at(root), "initialise workspace");
        {
            auto db = must(workspace::open_database(root), "open database");
            must(test::sign_in_workspace_account(db, 7, std::chrono::hours(24)), "sign-in");
            // The account's verified OpenAI setup, as a verification leaves it.
            must(db.exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id,"
                         " credential_ref, status, assistant_available, state_revision, updated_at) VALUES"
                         " ('default', 1, 'openai', 'api_key', 7, '" +
                         std::string(CREDENTIAL_REF) + "', 'verified', 1, 1, '2026-01-01T00:00:00Z')"),
                 "provider setup");
        }
        auto production = must(ruvek::integration::RuvekCommandState::production(root, nullptr), "state");
        must(production->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF, "sk-local-bench-key"),
             "provider key");

        // The body the product sends, recorded from one turn of the same
        // content through a state pointed at the recorder.
        {
            bench::RequestBodyRecorder recorder;
            auto recording = state_for(*production, recorder.base_url());
            fill(*recording);
            auto sent = ruvek::commands::execute_ruvek_turn(*recording, app, turn_input());
            if (!sent) die("recorded turn: " + sent.error());
            recorded_body = recorder.body();
            app->wait_for_end((*sent)["run"]["runId"].get<std::string>());
        }

        state = state_for(*production, server->base_url());
        states->manage(state);
        executor = std::make_shared<dispatcher::PoolExecutor>(
            dispatcher::PoolExecutor::Options{}, [this](dispatcher::Task task) { main.post(std::move(task)); });
        commands.emplace(must(dispatcher::Dispatcher::create({ruvek::commands::command_table()}, states, executor),
                              "dispatcher"));
    }

    std::shared_ptr<ruvek::integration::RuvekCommandState> state_for(
        const ruvek::integration::RuvekCommandState& production, const std::string& openai) {
        ruvek::provider::ProviderEndpoints endpoints;
        endpoints.openai = openai;
        return std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
            .workspace_root = root,
            .memory = nullptr,
            .field_cipher = production.field_cipher(),
            .credentials = production.credentials(),
            .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
            .validate_memory_session = true,
            .provider_endpoints = endpoints,
            .provider_state = {},
        });
    }

    ruvek::types::RuvekTurnInput turn_input() {
        ruvek::types::RuvekTurnInput input;
        input.content = CONTENT;
        input.request_id = "req-turn-bench-" + std::to_string(++requests);
        return input;
    }

    // The tiny model's context is small: no tools are offered, so the
    // request is the identity and the user's message. Then the messages.
    void fill(ruvek::integration::RuvekCommandState& with) {
        auto store = must(with.open_store_for_authority({"account.7", 7, 1}), "open store");
        for (const auto& spec : must(store.tool_specs(), "tool specs"))
            must(store.set_tool_permission({spec.tool_id, "allow", false}), "tool permission");
        const int messages = message_count();
        constexpr int PER_CONVERSATION = 100;
        auto tx = must(storage::Transaction::begin(store.connection()), "begin");
        for (int c = 0; c * PER_CONVERSATION < messages; ++c) {
            auto summary = must(store.create_conversation("Conversation " + std::to_string(c)), "conversation");
            for (int m = 0; m < PER_CONVERSATION && c * PER_CONVERSATION + m < messages; ++m)
                must(store.insert_message(summary.conversation_id, std::nullopt, std::nullopt,
                                          m % 2 ? "assistant" : "user",
                                          "Message " + std::to_string(m) + " of an earlier conversation.",
                                          "completed", json::Value::object()),
                     "message");
        }
        must(tx.commit(), "commit");
    }

    // One turn through the dispatcher, each figure from the call.
    struct Turn {
        double run_started = 0;        // the command answered and the run thread began
        double iteration_started = 0;  // the run prepared: the provider call begins
        double first_token = 0;
        double last_token = 0;
        double ended = 0;  // run_finished
    };
    Turn turn() {
        ruvek::types::RuvekTurnInput input = turn_input();
        const auto start = Clock::now();
        auto call = dispatcher::testing::make_call(
            "execute_ruvek_turn",
            json::Value{{"input", {{"content", input.content}, {"requestId", *input.request_id}}}}, app,
            [this] { main.wake(); });
        commands->handle(std::move(call.invocation));
        while (call.log->count() == 0)
            if (!main.run_next([&] { return call.log->count() > 0; })) break;
        if (call.log->count() == 0) die("no answer");
        const auto answer = call.log->answers()[0];
        if (answer.status != dispatcher::ReplyStatus::resolved) die("turn: " + answer.value.dump());
        const TimedApp::Times times = app->wait_for_end(answer.value["run"]["runId"].get<std::string>());
        if (times.failed || !times.first_token) {
            auto db = must(workspace::open_database(root), "open database");
            auto error = db.query_one(
                "SELECT COALESCE(error_code, '') || ' ' || COALESCE(exit_reason, '') FROM ruvek_runs WHERE run_id = ?1",
                [](const storage::Statement& r) { return r.column_text(0); },
                answer.value["run"]["runId"].get<std::string>());
            die("the turn did not complete with tokens: " + (error && *error ? **error : std::string("-")) + " " +
                times.trail);
        }
        if (!times.run_started || !times.iteration_started || !times.last_token)
            die("the turn's events are incomplete: " + times.trail);
        return Turn{ms(*times.run_started - start), ms(*times.iteration_started - start),
                    ms(*times.first_token - start), ms(*times.last_token - start), ms(*times.ended - start)};
    }
};

struct CurlRead {
    std::optional<Clock::time_point> first;
};

std::size_t on_body(char*, std::size_t size, std::size_t count, void* self) {
    auto* read = static_cast<CurlRead*>(self);
    if (!read->first) read->first = Clock::now();
    return size * count;
}

// libcurl posting the recorded body: call to first body byte, to the end.
std::pair<double, double> curl_turn(const std::string& base_url, const std::string& body) {
    const std::string url = base_url + "/chat/completions";
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer sk-local-bench-key");
    CurlRead read;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &read);
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(easy);
    const auto end = Clock::now();
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || !read.first) die("libcurl request failed");
    return {ms(*read.first - start), ms(end - start)};
}

void BM_TurnBesideLibcurl(benchmark::State& st) {
    static Workspace w;
    std::vector<double> first, whole, curl_first, curl_whole, command, preparing, call, finishing, keyring_read;
    for (auto _ : st) {
        const Workspace::Turn t = w.turn();
        const auto [cf, ct] = curl_turn(w.server->base_url(), w.recorded_body);
        first.push_back(t.first_token);
        whole.push_back(t.ended);
        command.push_back(t.run_started);
        preparing.push_back(t.iteration_started - t.run_started);
        call.push_back(t.last_token - t.iteration_started);
        finishing.push_back(t.ended - t.last_token);
        curl_first.push_back(cf);
        curl_whole.push_back(ct);
        // One read of the provider key through the keyring the product uses,
        // the unit of the turn's keyring reads.
        const auto read_start = Clock::now();
        must(w.state->credentials()->load("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF), "keyring read");
        keyring_read.push_back(ms(Clock::now() - read_start));
    }
    st.counters["turn_first_token_ms"] = median(first);
    st.counters["curl_first_byte_ms"] = median(curl_first);
    st.counters["first_token_over_floor_ms"] = median(first) - median(curl_first);
    // The run's token events are coalesced (one per 75 ms from the provider
    // call's start, then the rest at its end), so a reply shorter than that
    // shows its first token when it ends: this is the overhead over that.
    st.counters["first_token_over_curl_end_ms"] = median(first) - median(curl_whole);
    st.counters["turn_whole_ms"] = median(whole);
    st.counters["curl_whole_ms"] = median(curl_whole);
    st.counters["whole_ratio"] = median(whole) / median(curl_whole);
    st.counters["messages"] = message_count();
    // Where the turn's time goes: the command until the run thread's first
    // event, the run's preparation until its provider call, the call until
    // its last token event, and the end of the run after it.
    st.counters["command_ms"] = median(command);
    st.counters["preparing_ms"] = median(preparing);
    st.counters["provider_call_ms"] = median(call);
    st.counters["finishing_ms"] = median(finishing);
    st.counters["keyring_read_ms"] = median(keyring_read);
}

}  // namespace

BENCHMARK(BM_TurnBesideLibcurl)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
