// Velmarr's commands through the real dispatcher, as the interface calls
// them, in a workspace with account 7 signed in (private gnome-keyring, the
// production account-session validator and transition lock, the real memory
// command state and Velmarr runtime).
//
// A native turn on the provider route against the real llama-server (the
// test fixture's tiny model), beside libcurl posting the very body the turn
// sent (recorded once by a loopback listener of this program) to the same
// server: time from the call to the first "delta" event (first streamed
// chunk for libcurl), deltas per second, and the per-delta authority check
// the turn makes (timed on its own, times the turn's deltas) as a share of
// the turn. The two alternate, one of each per iteration; figures are
// medians of their own rounds.
//
// velmarr_events of a session holding 250 and 10,000 events, from the
// start, through the dispatcher beside events_for_active_account called
// directly; then the same while 16 native turns stream from a second
// llama-server (each turn that ends is replaced at once): polling keeps
// answering, and the counters say how many turns were in flight.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/secret.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "keyring/credential_store.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "request_body_recorder.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "signed_in_workspace.h"
#include "support/llama_server.h"
#include "velmarr/commands/command_table.h"
#include "velmarr/runtime.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/state/commands/queue.h"
#include "velmarr/state/store.h"

namespace {

using namespace talix;
using bench::die;
using bench::must;
using Clock = std::chrono::steady_clock;

constexpr const char* CREDENTIAL_REF = "account:7:provider:openai:secret-1";
constexpr int TOKENS = 64;
// The background turns stream long enough that 16 stay in flight.
constexpr int LONG_TOKENS = 1024;
constexpr int BACKGROUND_TURNS = 16;
constexpr const char* CONVERSATION = "conv-bench";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The application handle: per conversation, when its first delta and its
// closing event arrived and how many deltas came.
class TimedApp final : public dispatcher::AppHandle {
public:
    struct Times {
        std::optional<Clock::time_point> first_delta;
        std::optional<Clock::time_point> last_delta;
        std::optional<Clock::time_point> ended;
        int deltas = 0;
        std::string closing;
    };

    void emit(std::string_view event, const json::Ordered& payload) override {
        if (event != "velmarr://conversation") return;
        const auto now = Clock::now();
        const std::string type = payload["type"].get<std::string>();
        std::lock_guard lock(m_mutex);
        Times& times = m_turns[payload["conversationId"].get<std::string>()];
        if (type == "delta") {
            if (!times.first_delta) times.first_delta = now;
            times.last_delta = now;
            ++times.deltas;
        } else if (type == "finished" || type == "error") {
            times.ended = now;
            times.closing = type == "error" ? "error: " + payload["message"].get<std::string>() : type;
            m_changed.notify_all();
        }
    }
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows in this benchmark"); }

    void forget(const std::string& conversation) {
        std::lock_guard lock(m_mutex);
        m_turns.erase(conversation);
    }
    Times wait_for_end(const std::string& conversation) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(120),
                                [&] { return m_turns[conversation].ended.has_value(); }))
            die("turn " + conversation + " never ended");
        return m_turns[conversation];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Times> m_turns;
};

std::shared_ptr<memory::cipher::MemoryFieldCipher> fixed_cipher() {
    std::vector<std::uint8_t> key(32, 0x5a);
    return must(memory::cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.bench", SecretBuffer(key)),
                "memory cipher");
}

json::Value turn_arguments(const std::string& conversation) {
    return json::Value{{"conversationId", conversation},
                       {"messages", json::Value::array({json::Value{{"role", "user"}, {"content", "Say something."}}})}};
}

struct Bench {
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    std::unique_ptr<test::LlamaServer> server;
    std::unique_ptr<test::LlamaServer> long_server;
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::shared_ptr<velmarr::VelmarrRuntime> runtime;
    std::shared_ptr<velmarr::commands::VelmarrStateAccess> access;
    std::shared_ptr<ruvek::integration::RuvekCommandState> production;
    std::shared_ptr<TimedApp> app = std::make_shared<TimedApp>();
    dispatcher::testing::MainQueue main;
    std::shared_ptr<dispatcher::PoolExecutor> executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{}, [this](dispatcher::Task task) { main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> commands;       // provider: the measured server
    std::optional<dispatcher::Dispatcher> long_commands;  // provider: the background server
    std::string recorded_body;
    accounts::authority::ActiveAccountAuthority captured;
    int turns = 0;

    Bench() {
        workspace = bench::signed_in_workspace("talix-velmarr-commands-bench", 7);
        // The persona's canonical prompt is about 8,000 of the tiny model's
        // tokens.
        server = must(test::LlamaServer::start(TOKENS, 16384), "llama-server");
        long_server = must(test::LlamaServer::start(LONG_TOKENS, 16384), "second llama-server");
        {
            auto db = workspace->open();
            // The account's verified OpenAI setup, as a verification leaves it.
            must(db.exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id,"
                         " credential_ref, status, assistant_available, state_revision, updated_at) VALUES"
                         " ('default', 1, 'openai', 'api_key', 7, '" +
                         std::string(CREDENTIAL_REF) + "', 'verified', 1, 1, '2026-01-01T00:00:00Z')"),
                 "provider setup");
        }
        const auto cipher = fixed_cipher();
        memory = must(memory::commands::MemoryCommandState::production({
                          .memory_root = workspace->root / "system" / "memory",
                          .database_path = std::nullopt,
                          .device_id = "device.desk",
                          .runtime_id = "runtime.desk",
                          .session_validator = accounts::validate_memory_account_session_during_transition,
                          .transition_lock = &accounts::authority::transition_lock(),
                          .field_cipher_source = [cipher](std::string_view)
                              -> Result<std::shared_ptr<memory::cipher::MemoryFieldCipher>> { return cipher; },
                      }),
                      "memory state");
        must(memory->activate_account(7), "memory account");
        velmarr::RuntimeOptions options;
        options.consent = []() -> Result<bool> { return true; };
        runtime = must(velmarr::VelmarrRuntime::create(workspace->root, memory, std::move(options)), "runtime");
        access = velmarr::commands::VelmarrStateAccess::over(
            {memory, std::shared_ptr<velmarr::StateStore>(runtime, &runtime->state()), runtime->paths()});
        production = must(ruvek::integration::RuvekCommandState::production(workspace->root, nullptr), "ruvek state");
        must(production->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF, "sk-local-bench-key"),
             "provider key");
        captured = must(production->with_active_store(
                            [](ruvek::store::RuvekStore&, const accounts::authority::ActiveAccountAuthority& a)
                                -> Result<accounts::authority::ActiveAccountAuthority> { return a; }),
                        "authority");

        // The body the product sends for this turn, from one turn through a
        // state pointed at the recorder.
        {
            bench::RequestBodyRecorder recorder;
            auto recording = dispatcher_for(recorder.base_url());
            run_turn(recording, "conv-recorded");
            recorded_body = recorder.body();
        }
        commands.emplace(dispatcher_for(server->base_url()));
        long_commands.emplace(dispatcher_for(long_server->base_url()));
    }

    dispatcher::Dispatcher dispatcher_for(const std::string& openai) {
        ruvek::provider::ProviderEndpoints endpoints;
        endpoints.openai = openai;
        auto ruvek = std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
            .workspace_root = workspace->root,
            .memory = nullptr,
            .field_cipher = production->field_cipher(),
            .credentials = production->credentials(),
            .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
            .validate_memory_session = true,
            .provider_endpoints = endpoints,
            .provider_state = {},
        });
        auto states = std::make_shared<dispatcher::StateRegistry>();
        states->manage(access);
        states->manage(runtime);
        states->manage(ruvek);
        return must(dispatcher::Dispatcher::create({velmarr::commands::command_table()}, states, executor),
                    "dispatcher");
    }

    // Hands one native turn to `with`; its answer arrives in the returned log.
    std::shared_ptr<dispatcher::testing::AnswerLog> start_turn(const dispatcher::Dispatcher& with,
                                                               const std::string& conversation) {
        app->forget(conversation);
        auto call = dispatcher::testing::make_call("velmarr_native_turn", turn_arguments(conversation), app,
                                                   [this] { main.wake(); });
        with.handle(std::move(call.invocation));
        return call.log;
    }

    // One whole turn: its events' times once it has finished.
    TimedApp::Times run_turn(const dispatcher::Dispatcher& with, const std::string& conversation) {
        const auto log = start_turn(with, conversation);
        const auto answers = dispatcher::testing::wait_for_answers(main, *log);
        if (answers.size() != 1 || answers[0].status != dispatcher::ReplyStatus::resolved)
            die("native turn: " + (answers.empty() ? std::string("no answer") : answers[0].value.dump()));
        const auto times = app->wait_for_end(conversation);
        if (times.closing != "finished" || !times.first_delta) die("native turn ended with " + times.closing);
        return times;
    }

    // A session of the signed-in account holding `count` events.
    std::string session_with_events(std::size_t count) {
        const std::string id = "ses-events-" + std::to_string(count);
        must(runtime->state().with_locked([&](velmarr::VelmarrStore& store) -> Result<void> {
                 velmarr::SessionRecord record;
                 record.owner_account_ref = "account.7";
                 record.session.id = id;
                 record.session.title = "Events";
                 record.session.runtime = "claude-code";
                 record.session.model_id = "claude-fable-5";
                 record.session.project_path = workspace->root.string();
                 record.session.status = "idle";
                 for (std::size_t i = 0; i < count; ++i) {
                     json::Value event = json::Value::object();
                     event["kind"] = "assistant_text";
                     event["text"] = "Line " + std::to_string(i) + " of a reply that streamed into the session.";
                     event["streaming"] = false;
                     TRY(velmarr::push_event(record, std::move(event)));
                 }
                 store.sessions[id] = std::move(record);
                 return {};
             }),
             "seed events");
        return id;
    }
};

Bench& bench_state() {
    static Bench* made = new Bench();
    return *made;
}

struct CurlRead {
    Clock::time_point start;
    std::optional<Clock::time_point> first;
    std::optional<Clock::time_point> last;
    int chunks = 0;
    std::string pending;
};

// Counts the stream's content chunks as they arrive.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* read = static_cast<CurlRead*>(self);
    read->pending.append(data, size * count);
    std::size_t end;
    while ((end = read->pending.find("\n\n")) != std::string::npos) {
        const std::string event = read->pending.substr(0, end);
        read->pending.erase(0, end + 2);
        if (event.find("\"content\":\"") == std::string::npos) continue;
        const auto now = Clock::now();
        if (!read->first) read->first = now;
        read->last = now;
        ++read->chunks;
    }
    return size * count;
}

// libcurl posting the recorded body to the same server.
CurlRead curl_stream(const std::string& base_url, const std::string& body) {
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
    read.start = Clock::now();
    const CURLcode code = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || !read.first) die("libcurl request failed");
    return read;
}

void BM_NativeTurnBesidePlainStream(benchmark::State& st) {
    Bench& b = bench_state();
    std::vector<double> first, rate, curl_first, curl_rate, whole, deltas;
    for (auto _ : st) {
        const std::string conversation = "conv-measured-" + std::to_string(++b.turns);
        const auto start = Clock::now();
        const auto times = b.run_turn(*b.commands, conversation);
        first.push_back(ms(*times.first_delta - start));
        whole.push_back(ms(*times.ended - start));
        deltas.push_back(times.deltas);
        const double span = std::chrono::duration<double>(*times.last_delta - *times.first_delta).count();
        if (times.deltas > 1 && span > 0) rate.push_back((times.deltas - 1) / span);

        const CurlRead read = curl_stream(b.server->base_url(), b.recorded_body);
        curl_first.push_back(ms(*read.first - read.start));
        const double curl_span = std::chrono::duration<double>(*read.last - *read.first).count();
        if (read.chunks > 1 && curl_span > 0) curl_rate.push_back((read.chunks - 1) / curl_span);
    }
    // The check each delta passes, on its own.
    constexpr int CHECKS = 200;
    const auto checks_start = Clock::now();
    for (int i = 0; i < CHECKS; ++i) must(b.production->assert_authority_current(b.captured), "authority check");
    const double check_us = us(Clock::now() - checks_start) / CHECKS;

    st.counters["turn_first_delta_ms"] = median(first);
    st.counters["curl_first_chunk_ms"] = median(curl_first);
    st.counters["first_delta_ratio"] = median(first) / median(curl_first);
    st.counters["turn_deltas_per_s"] = median(rate);
    st.counters["curl_chunks_per_s"] = median(curl_rate);
    st.counters["deltas_per_s_ratio"] = median(rate) / median(curl_rate);
    st.counters["deltas_per_turn"] = median(deltas);
    st.counters["authority_check_us"] = check_us;
    st.counters["authority_share_pct"] = 100.0 * check_us * median(deltas) / (median(whole) * 1000.0);
}
BENCHMARK(BM_NativeTurnBesidePlainStream)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

// velmarr_events from the start through the dispatcher, and the operation
// called directly, alternated; with state.range(1) native turns streaming.
void BM_EventsPoll(benchmark::State& st) {
    Bench& b = bench_state();
    const auto count = static_cast<std::size_t>(st.range(0));
    const bool busy = st.range(1) != 0;
    static std::map<std::size_t, std::string> sessions;
    if (!sessions.contains(count)) sessions[count] = b.session_with_events(count);
    const std::string session = sessions[count];
    const json::Value arguments{{"sessionId", session}, {"afterSeq", 0}};

    // The background turns, each replaced as soon as it answers.
    std::vector<std::shared_ptr<dispatcher::testing::AnswerLog>> running;
    int background_started = 0;
    const auto keep_running = [&] {
        if (!busy) return;
        for (auto& log : running) {
            if (log && log->count() == 0) continue;
            if (log && log->answers()[0].status != dispatcher::ReplyStatus::resolved)
                die("background turn: " + log->answers()[0].value.dump());
            log = b.start_turn(*b.long_commands, "conv-background-" + std::to_string(++background_started));
        }
    };
    if (busy) running.resize(BACKGROUND_TURNS);
    keep_running();

    std::vector<double> through, direct;
    std::size_t answered = 0;
    double in_flight = 0;
    for (auto _ : st) {
        b.main.run_pending();
        keep_running();
        auto start = Clock::now();
        const auto answers = dispatcher::testing::call_and_wait(*b.commands, b.main, "velmarr_events", arguments, b.app);
        through.push_back(us(Clock::now() - start));
        if (answers.size() != 1 || answers[0].status != dispatcher::ReplyStatus::resolved)
            die("velmarr_events: " + (answers.empty() ? std::string("no answer") : answers[0].value.dump()));
        answered = answers[0].value.size();

        start = Clock::now();
        auto listed = velmarr::commands::events_for_active_account(*b.access, session, 0);
        direct.push_back(us(Clock::now() - start));
        if (!listed || listed->size() != answered) die("direct events read disagrees");
        benchmark::DoNotOptimize(listed);
        if (busy) in_flight += std::count_if(running.begin(), running.end(), [](const auto& log) { return log->count() == 0; });
    }
    st.counters["command_us"] = median(through);
    st.counters["direct_us"] = median(direct);
    st.counters["ratio"] = median(through) / median(direct);
    st.counters["events_answered"] = static_cast<double>(answered);
    if (busy) {
        st.counters["turns_in_flight_mean"] = in_flight / static_cast<double>(st.iterations());
        st.counters["turns_started"] = background_started;
        // Let the background turns end before the next case.
        for (auto& log : running) dispatcher::testing::wait_for_answers(b.main, *log);
    }
}
BENCHMARK(BM_EventsPoll)
    ->Args({250, 0})
    ->Args({10000, 0})
    ->Args({250, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400)
    ->UseRealTime();

}  // namespace
