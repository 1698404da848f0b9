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
//   BM_TurnBesideLibcurl      over plain HTTP to the llama-server;
//   BM_TurnBesideLibcurl_Tls  over HTTPS through a TLS front on loopback
//                             (tests/support/tls_front.py) whose throwaway
//                             authority the provider setting names as its
//                             extra CA (TALIX_OPENAI_API_CA_FILE's form);
//                             libcurl trusts it with CURLOPT_CAINFO and keeps
//                             one handle, so its connection, as a plain client
//                             would.
//   BM_TurnInConversationBesideLibcurl/N  turns sent into one conversation
//                             of N earlier turns (a question and its answer
//                             each), beside libcurl posting the body the
//                             product sent for a turn there.
// Besides the times: the first content delta of libcurl's stream (the first
// "content" text of a delta) and the process's CPU time per turn (user and
// system, every thread of this program: the dispatcher, the run thread and
// the provider client; the model and the front run in their own processes)
// against libcurl's CPU for its request.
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
#include <sys/resource.h>
#include <unistd.h>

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
#include "support/child_process.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"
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

// CPU time of this process so far (user and system, every thread).
double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto to_ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return to_ms(usage.ru_utime) + to_ms(usage.ru_stime);
}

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
    std::shared_ptr<ruvek::integration::RuvekCommandState> production;
    std::shared_ptr<ruvek::integration::RuvekCommandState> state;
    std::optional<test::TestCertificates> certificates;
    std::optional<test::ChildProcess> front;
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
        // model's tokens; a long conversation adds its window and the notice
        // naming what was left out.
        server = must(test::LlamaServer::start(TOKENS, 8192), "llama-server");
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
        production = must(ruvek::integration::RuvekCommandState::production(root, nullptr), "state");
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

        executor = std::make_shared<dispatcher::PoolExecutor>(
            dispatcher::PoolExecutor::Options{}, [this](dispatcher::Task task) { main.post(std::move(task)); });
        point_at(server->base_url(), "");
    }

    // The turns go to `openai` (trusting `ca_file` as well when set), through
    // a state and dispatcher of their own.
    void point_at(const std::string& openai, const std::string& ca_file) {
        commands.reset();
        state = state_for(*production, openai, ca_file);
        states = std::make_shared<dispatcher::StateRegistry>();
        states->manage(state);
        commands.emplace(must(dispatcher::Dispatcher::create({ruvek::commands::command_table()}, states, executor),
                              "dispatcher"));
    }

    // A TLS front for the llama-server on a loopback port, its authority
    // made here; the HTTPS base URL.
    std::string start_tls_front() {
        certificates = must(test::make_test_certificates(*dir), "certificates");
        const auto port = must(test::free_loopback_port(), "port");
        auto pipe = must(test::Pipe::create(), "pipe");
        test::SpawnOptions options;
        options.argv = {"/usr/bin/python3", test::in_source_tree("tests/support/tls_front.py"), "127.0.0.1",
                        std::to_string(port), certificates->cert_file.string(), certificates->key_file.string(),
                        "127.0.0.1", std::to_string(server->port())};
        options.stdout_fd = pipe.write;
        front.emplace(must(test::ChildProcess::spawn(options), "TLS front"));
        pipe.close_write();
        std::string line;
        while (!line.ends_with('\n')) {
            must(test::wait_readable(pipe.read, std::chrono::seconds(30), "the TLS front"), "TLS front");
            char chunk[16];
            const ssize_t n = ::read(pipe.read, chunk, sizeof chunk);
            if (n <= 0) die("the TLS front ended");
            line.append(chunk, static_cast<std::size_t>(n));
        }
        return "https://127.0.0.1:" + std::to_string(port) + "/v1";
    }

    std::shared_ptr<ruvek::integration::RuvekCommandState> state_for(
        const ruvek::integration::RuvekCommandState& production, const std::string& openai,
        const std::string& ca_file = "") {
        ruvek::provider::ProviderEndpoints endpoints;
        endpoints.openai = openai;
        endpoints.extra_ca_file = ca_file;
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

    ruvek::types::RuvekTurnInput turn_input(const std::optional<std::string>& conversation_id = std::nullopt) {
        ruvek::types::RuvekTurnInput input;
        input.content = CONTENT;
        input.conversation_id = conversation_id;
        input.request_id = "req-turn-bench-" + std::to_string(++requests);
        return input;
    }

    // A conversation of `turns` earlier turns (a question and its answer
    // each), made once, with the body the product sends for a turn in it,
    // recorded as the first body was.
    struct LongConversation {
        std::string conversation_id;
        std::string body;
    };
    std::map<int, LongConversation> long_conversations;
    const LongConversation& long_conversation(int turns) {
        auto found = long_conversations.find(turns);
        if (found != long_conversations.end()) return found->second;
        LongConversation made;
        {
            auto store = must(production->open_store_for_authority({"account.7", 7, 1}), "open store");
            auto tx = must(storage::Transaction::begin(store.connection()), "begin");
            made.conversation_id =
                must(store.create_conversation("Long conversation " + std::to_string(turns)), "conversation")
                    .conversation_id;
            for (int t = 0; t < turns; ++t) {
                must(store.insert_message(made.conversation_id, std::nullopt, std::nullopt, "user",
                                          "Question " + std::to_string(t) + " of a long conversation.", "completed",
                                          json::Value::object()),
                     "question");
                must(store.insert_message(made.conversation_id, std::nullopt, std::nullopt, "assistant",
                                          "Answer " + std::to_string(t) + ".", "completed", json::Value::object()),
                     "answer");
            }
            must(tx.commit(), "commit");
        }
        bench::RequestBodyRecorder recorder;
        auto recording = state_for(*production, recorder.base_url());
        auto sent = ruvek::commands::execute_ruvek_turn(*recording, app, turn_input(made.conversation_id));
        if (!sent) die("recorded turn: " + sent.error());
        made.body = recorder.body();
        app->wait_for_end((*sent)["run"]["runId"].get<std::string>());
        return long_conversations.emplace(turns, std::move(made)).first->second;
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
        double cpu = 0;    // this process's CPU time from the call to run_finished
    };
    Turn turn(const std::optional<std::string>& conversation_id = std::nullopt) {
        ruvek::types::RuvekTurnInput input = turn_input(conversation_id);
        json::Value args{{"content", input.content}, {"requestId", *input.request_id}};
        if (conversation_id) args["conversationId"] = *conversation_id;
        const auto start = Clock::now();
        const double cpu_start = cpu_ms();
        auto call = dispatcher::testing::make_call("execute_ruvek_turn", json::Value{{"input", args}}, app,
                                                   [this] { main.wake(); });
        commands->handle(std::move(call.invocation));
        while (call.log->count() == 0)
            if (!main.run_next([&] { return call.log->count() > 0; })) break;
        if (call.log->count() == 0) die("no answer");
        const auto answer = call.log->answers()[0];
        if (answer.status != dispatcher::ReplyStatus::resolved) die("turn: " + answer.value.dump());
        const TimedApp::Times times = app->wait_for_end(answer.value["run"]["runId"].get<std::string>());
        const double cpu = cpu_ms() - cpu_start;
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
                    ms(*times.first_token - start), ms(*times.last_token - start), ms(*times.ended - start), cpu};
    }
};

struct CurlRead {
    std::optional<Clock::time_point> first;
    std::optional<Clock::time_point> first_content;
    std::string seen;
};

// The first non-empty "content" text of a delta: what the product shows as
// its first token.
bool holds_content(const std::string& text) {
    static constexpr std::string_view MARK = "\"content\":\"";
    for (auto at = text.find(MARK); at != std::string::npos; at = text.find(MARK, at + 1)) {
        if (at + MARK.size() < text.size() && text[at + MARK.size()] != '"') return true;
    }
    return false;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* read = static_cast<CurlRead*>(self);
    const auto now = Clock::now();
    if (!read->first) read->first = now;
    if (!read->first_content) {
        read->seen.append(data, size * count);
        if (holds_content(read->seen)) read->first_content = now;
    }
    return size * count;
}

struct CurlTurn {
    double first_byte = 0;
    double first_content = 0;
    double whole = 0;
    double cpu = 0;
};

// libcurl posting the recorded body on one kept handle (its connection and,
// over TLS, its session and parsed store stay between turns): call to first
// body byte, to the first content delta, to the end.
CurlTurn curl_turn(const std::string& base_url, const std::string& body, const std::string& ca_file = "") {
    static std::map<std::string, CURL*> kept;
    CURL*& easy = kept[base_url];
    if (easy == nullptr) easy = curl_easy_init();
    curl_easy_reset(easy);
    const std::string url = base_url + "/chat/completions";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer sk-local-bench-key");
    CurlRead read;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &read);
    if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    const CURLcode code = curl_easy_perform(easy);
    const auto end = Clock::now();
    const double cpu = cpu_ms() - cpu_start;
    curl_slist_free_all(headers);
    if (code != CURLE_OK || !read.first) die(std::string("libcurl request failed: ") + curl_easy_strerror(code));
    if (!read.first_content) die("libcurl's stream held no content delta");
    return {ms(*read.first - start), ms(*read.first_content - start), ms(end - start), cpu};
}

Workspace& workspace() {
    static Workspace w;
    return w;
}

void turns_beside_libcurl(benchmark::State& st, Workspace& w, const std::string& base_url, const std::string& ca_file,
                          const std::optional<std::string>& conversation_id = std::nullopt,
                          const std::string* body = nullptr) {
    std::vector<double> first, whole, curl_first, curl_content, curl_whole, command, preparing, call, finishing,
        keyring_read, cpu, curl_cpu;
    for (auto _ : st) {
        const Workspace::Turn t = w.turn(conversation_id);
        const CurlTurn c = curl_turn(base_url, body ? *body : w.recorded_body, ca_file);
        first.push_back(t.first_token);
        whole.push_back(t.ended);
        command.push_back(t.run_started);
        preparing.push_back(t.iteration_started - t.run_started);
        call.push_back(t.last_token - t.iteration_started);
        finishing.push_back(t.ended - t.last_token);
        cpu.push_back(t.cpu);
        curl_first.push_back(c.first_byte);
        curl_content.push_back(c.first_content);
        curl_whole.push_back(c.whole);
        curl_cpu.push_back(c.cpu);
        // One read of the provider key through the keyring the product uses,
        // the unit of the turn's keyring reads.
        const auto read_start = Clock::now();
        must(w.state->credentials()->load("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF), "keyring read");
        keyring_read.push_back(ms(Clock::now() - read_start));
    }
    st.counters["turn_first_token_ms"] = median(first);
    st.counters["curl_first_byte_ms"] = median(curl_first);
    st.counters["curl_first_content_ms"] = median(curl_content);
    st.counters["first_token_over_floor_ms"] = median(first) - median(curl_first);
    st.counters["first_token_over_curl_content_ms"] = median(first) - median(curl_content);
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
    st.counters["turn_cpu_ms"] = median(cpu);
    st.counters["curl_cpu_ms"] = median(curl_cpu);
}

void BM_TurnBesideLibcurl(benchmark::State& st) {
    Workspace& w = workspace();
    w.point_at(w.server->base_url(), "");
    turns_beside_libcurl(st, w, w.server->base_url(), "");
}

void BM_TurnBesideLibcurl_Tls(benchmark::State& st) {
    Workspace& w = workspace();
    static const std::string https = w.start_tls_front();
    w.point_at(https, w.certificates->ca_file.string());
    turns_beside_libcurl(st, w, https, w.certificates->ca_file.string());
}

// Turns sent into one conversation of state.range(0) earlier turns, beside
// libcurl posting the body the product sent for a turn there.
void BM_TurnInConversationBesideLibcurl(benchmark::State& st) {
    Workspace& w = workspace();
    w.point_at(w.server->base_url(), "");
    const Workspace::LongConversation& conversation = w.long_conversation(static_cast<int>(st.range(0)));
    turns_beside_libcurl(st, w, w.server->base_url(), "", conversation.conversation_id, &conversation.body);
    st.counters["earlier_turns"] = static_cast<double>(st.range(0));
}

}  // namespace

BENCHMARK(BM_TurnBesideLibcurl)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
BENCHMARK(BM_TurnInConversationBesideLibcurl)
    ->Arg(50)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseRealTime();
BENCHMARK(BM_TurnBesideLibcurl_Tls)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
