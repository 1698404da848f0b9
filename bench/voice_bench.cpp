// Voice, each path beside its floor in one run:
//
// Local speech of a 2,000-character reply against the local voice service
// stand-in (espeak-ng behind tests/voice/voice_service_standin.py):
// synthesize_voice_audio through the real dispatcher, as the window calls
// it (account 7 signed in on a private gnome-keyring, the production voice
// state), then the voice client alone, beside a bare libcurl POST of the same
// "/speak" body.
//
// The account voice relay's speech of the same reply through the relay
// client against the account-service stand-in (loopback HTTPS with its test
// CA; 256 KiB of speech), beside bare libcurl requests of the same bodies
// with the same token to the same stand-in: the "/tts" POST alone, and the
// roster GET plus the "/tts" POST the client makes.
//
// The answer of read aloud: what the worker and the main thread each spend
// on it, as the answer now travels (written to its text on the worker, the
// text passed on by the main thread) and as it travelled before (a tree of one
// value per byte, written on the main thread), with the peak resident memory
// each adds.
//
// The decoding of a 12 MiB transcription input (JSON byte array) as the
// dispatcher reads the page's text now, and through the value tree as before,
// beside a copy of the raw bytes, with the peak resident memory each adds.
//
// Peak memory is the process's high-water mark (getrusage), so each figure is
// what a benchmark added above every earlier one: the new paths run before
// the old ones.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_session_secret.h"
#include "base/secret.h"
#include "dispatcher/argument_text.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/record_codec.h"
#include "dispatcher/test_support.h"
#include "signed_in_workspace.h"
#include "support/account_service_standin.h"
#include "support/voice_service.h"
#include "voice/account_relay.h"
#include "voice/command_state.h"
#include "voice/commands.h"
#include "voice/credentials.h"
#include "voice/system_local.h"
#include "voice/types.h"

namespace {

using namespace talix;
using bench::must;
namespace local = voice::system_local;

constexpr std::int64_t ACCOUNT = 7;

std::string reply_text() {
    std::string text;
    while (text.size() < 2000) text += "The build finished and every test passed. ";
    text.resize(2000);
    return text;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* kept) {
    *static_cast<std::size_t*>(kept) += size * count;
    return size * count;
}

// One plain request: `body` POSTed as JSON when given, a GET otherwise; the
// bytes received, or 0 when the transfer or its status failed.
std::size_t bare_request(const std::string& url, const std::optional<std::string>& body,
                         const std::string& authorization = {}, const std::string& ca_file = {}) {
    CURL* h = curl_easy_init();
    std::size_t received = 0;
    curl_slist* headers = nullptr;
    if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
    if (!authorization.empty()) headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    const CURLcode done = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return done == CURLE_OK && status == 200 ? received : 0;
}

// The signed-in workspace, the local voice service stand-in it is pointed
// at, the account-service stand-in with the account's session in the
// keyring, and the voice commands' dispatcher.
struct VoiceBench {
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    test::TempDir service_dir = must(test::TempDir::create("voice-bench-service"), "temp dir");
    test::LocalVoiceService service = must(test::LocalVoiceService::start(service_dir.path(), test::SPEAKING_VOICE_HEALTH),
                                           "voice service stand-in");
    std::unique_ptr<test::AccountServiceStandin> account = must(test::AccountServiceStandin::start(), "account service");
    std::string access_token;
    std::shared_ptr<dispatcher::StateRegistry> states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue main;
    std::shared_ptr<dispatcher::PoolExecutor> executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{}, [this](dispatcher::Task task) { main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> commands;
    std::shared_ptr<voice::VoiceCommandState> relay_state;

    VoiceBench() {
        workspace = bench::signed_in_workspace("voice-bench", ACCOUNT);
        workspace->env.set("TALIX_VOICE_SERVICE_URL", service.url());
        workspace->env.set("TALIX_ACCOUNT_SERVICE_URL", account->base_url());
        workspace->env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", account->ca_file().string());
        const auto issued = account->issue_session(ACCOUNT);
        access_token = issued.access_token;
        must(accounts::session::store_account_session(accounts::session::AccountSessionSecret{
                 ACCOUNT, SecretString(issued.access_token), SecretString(issued.refresh_token), "Bearer",
                 "2030-01-01T00:00:00Z", "2030-02-01T00:00:00Z"}),
             "account session");
        account->set_voice_audio(std::string(256 * 1024, '\x55'));
        if (!states->manage(voice::VoiceCommandState::production(workspace->root))) bench::die("voice state registered twice");
        commands.emplace(must(dispatcher::Dispatcher::create({voice::command_table()}, states, executor), "dispatcher"));
        relay_state = std::make_shared<voice::VoiceCommandState>(
            workspace->root, std::make_shared<voice::credentials::VaultVoiceCredentialStore>(workspace->root), true);
    }
    ~VoiceBench() { executor->shutdown(); }

    struct ReadAloudAnswer {
        std::size_t bytes = 0;
        // The main thread's part: from taking the answer to the message the
        // bridge hands WebKit.
        double main_thread_ms = 0;
    };

    // Calls synthesize_voice_audio as the window's bridge does (the
    // arguments as JSON text) and takes its answer on the main queue as the
    // bridge does: a written text passed on with its mark, any other value
    // written there first. The message's size and the main thread's time, or
    // the refusal.
    Result<ReadAloudAnswer> read_aloud(const std::string& text) {
        struct Answer {
            std::atomic<bool> done{false};
            bool resolved = false;
            std::string message;
            double main_ms = 0;
        };
        auto answer = std::make_shared<Answer>();
        dispatcher::Reply reply("synthesize_voice_audio", [answer, this](dispatcher::ReplyStatus status, json::Ordered value) {
            const auto start = std::chrono::steady_clock::now();
            std::string written_here;
            std::string_view body;
            if (const auto written = json::written_text_of(value)) {
                body = *written;
                answer->resolved = status == dispatcher::ReplyStatus::resolved;
            } else {
                auto text = json::write_compact(value);
                answer->resolved = status == dispatcher::ReplyStatus::resolved && text.has_value();
                written_here = text ? std::move(*text) : text.error();
                body = written_here;
            }
            std::string message;
            message.reserve(body.size() + 1);
            message.append("\x06").append(body);
            benchmark::DoNotOptimize(message.data());
            answer->main_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            answer->message = std::move(message);
            answer->done = true;
            main.wake();
        });
        const json::Value arguments = {{"input", {{"text", text}, {"contentKind", "finalReply"}}}};
        commands->handle(dispatcher::Invocation{"synthesize_voice_audio",
                                                dispatcher::ArgumentText{json::write_compact(arguments).value()},
                                                std::move(reply), app});
        while (!answer->done)
            if (!main.run_next([&] { return answer->done.load(); })) break;
        if (!answer->resolved) return fail(answer->message);
        return ReadAloudAnswer{answer->message.size(), answer->main_ms};
    }
};

VoiceBench& fixture() {
    static VoiceBench made;
    return made;
}

void BM_ReadAloud2000CharactersThroughDispatcher(benchmark::State& state) {
    auto& b = fixture();
    const std::string text = reply_text();
    const long before = peak_rss_kib();
    double main_ms = 0;
    for (auto _ : state) {
        auto answer = b.read_aloud(text);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(answer->bytes);
        main_ms = std::max(main_ms, answer->main_thread_ms);
        state.counters["answer_MiB"] = static_cast<double>(answer->bytes) / (1024.0 * 1024.0);
    }
    state.counters["main_thread_max_ms"] = main_ms;
    state.counters["peak_rss_added_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_ReadAloud2000CharactersThroughDispatcher)->Unit(benchmark::kMillisecond)->Iterations(5);

// The command function alone (persona, authority, settings, routes, the
// voice client, usage, the authority re-check), without the dispatcher or
// the answer's form: what the command itself adds to the voice client.
void BM_ReadAloud2000CharactersCommandFunction(benchmark::State& state) {
    fixture();
    auto voice_state = fixture().states->get<voice::VoiceCommandState>();
    const voice::VoiceSynthesisInput input{reply_text(), voice::VoiceContentKind::finalReply, std::nullopt};
    for (auto _ : state) {
        auto audio = voice::synthesize_voice_audio(input, *voice_state);
        if (!audio) {
            state.SkipWithError(audio.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(audio->audio_bytes.bytes.data());
    }
}
BENCHMARK(BM_ReadAloud2000CharactersCommandFunction)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LocalSpeech2000CharactersVoiceClient(benchmark::State& state) {
    fixture();
    const std::string text = reply_text();
    for (auto _ : state) {
        auto audio = local::synthesize_as(text, voice::VoiceAgent::Ruvek, std::nullopt);
        if (!audio) {
            state.SkipWithError(audio.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(audio->audio_bytes.bytes.data());
    }
}
BENCHMARK(BM_LocalSpeech2000CharactersVoiceClient)->Unit(benchmark::kMillisecond)->Iterations(5);

// The share of the dispatcher path that is the answer's form, for the local
// speech of the same reply (spoken once): the worker's part and the main
// thread's part of each way, timed apart.
const voice::VoiceAudioOutput* spoken_reply(benchmark::State& state) {
    fixture();
    static const auto audio = local::synthesize_as(reply_text(), voice::VoiceAgent::Ruvek, std::nullopt);
    if (!audio) {
        state.SkipWithError(audio.error().c_str());
        return nullptr;
    }
    return &*audio;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void report_parts(benchmark::State& state, double worker_ms, double main_ms, long rss_before) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["worker_ms"] = worker_ms / runs;
    state.counters["main_thread_ms"] = main_ms / runs;
    state.counters["peak_rss_added_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
}

// Now: the answer's tree holds the audio as one byte array; the worker
// writes it to its text; the main thread adds the bridge's mark.
void BM_ReadAloudAnswerWrittenOnWorker(benchmark::State& state) {
    const auto* audio = spoken_reply(state);
    if (audio == nullptr) return;
    const long before = peak_rss_kib();
    double worker_ms = 0, main_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto written = json::written_text(dispatcher::to_ordered(*audio));
        worker_ms += elapsed_ms(start);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
        start = std::chrono::steady_clock::now();
        const auto text = *json::written_text_of(*written);
        std::string message;
        message.reserve(text.size() + 1);
        message.append("\x06").append(text);
        benchmark::DoNotOptimize(message.data());
        main_ms += elapsed_ms(start);
    }
    report_parts(state, worker_ms, main_ms, before);
}
BENCHMARK(BM_ReadAloudAnswerWrittenOnWorker)->Unit(benchmark::kMillisecond)->Iterations(5);

// Before: a tree of one number value per byte, built on the worker, written
// on the main thread.
void BM_ReadAloudAnswerTreeWrittenOnMainBefore(benchmark::State& state) {
    const auto* audio = spoken_reply(state);
    if (audio == nullptr) return;
    const long before = peak_rss_kib();
    double worker_ms = 0, main_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        json::Ordered tree = dispatcher::to_ordered(*audio);
        json::Ordered::array_t items;
        items.reserve(audio->audio_bytes.bytes.size());
        for (auto byte : audio->audio_bytes.bytes) items.emplace_back(static_cast<std::uint64_t>(byte));
        tree["audioBytes"] = json::Ordered(std::move(items));
        worker_ms += elapsed_ms(start);
        start = std::chrono::steady_clock::now();
        auto written = json::write_compact(tree);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
        std::string message;
        message.reserve(written->size() + 1);
        message.append("\x06").append(*written);
        benchmark::DoNotOptimize(message.data());
        main_ms += elapsed_ms(start);
    }
    report_parts(state, worker_ms, main_ms, before);
}
BENCHMARK(BM_ReadAloudAnswerTreeWrittenOnMainBefore)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LocalSpeechFloorRawCurlPost(benchmark::State& state) {
    auto& b = fixture();
    const std::string url = b.service.url() + "/speak";
    // The body the product sends: Ruvek's voice as the service's health lists it.
    const auto health = local::service_health();
    const auto voice = health ? local::resolve_local_voice(voice::VoiceAgent::Ruvek, std::nullopt, *health) : std::nullopt;
    if (!voice) {
        state.SkipWithError("the voice service stand-in lists no voice for Ruvek");
        return;
    }
    const std::string body = local::speak_body(*voice, reply_text());
    for (auto _ : state) {
        const std::size_t received = bare_request(url, body);
        if (received == 0) {
            state.SkipWithError("the bare /speak POST failed");
            return;
        }
        benchmark::DoNotOptimize(received);
        state.counters["wav_MiB"] = static_cast<double>(received) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_LocalSpeechFloorRawCurlPost)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RelaySpeech2000CharactersRelayClient(benchmark::State& state) {
    auto& b = fixture();
    const std::string text = reply_text();
    for (auto _ : state) {
        auto authority = voice::validation::active_authority(b.workspace->root);
        if (!authority) {
            state.SkipWithError(authority.error().c_str());
            return;
        }
        auto audio = voice::account_relay::synthesize(*b.relay_state, *authority, "Velmarr", text);
        if (!audio) {
            state.SkipWithError(audio.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(audio->audio_bytes.bytes.data());
    }
}
BENCHMARK(BM_RelaySpeech2000CharactersRelayClient)->Unit(benchmark::kMillisecond)->Iterations(20);

// The bodies the relay client sent, as the stand-in recorded them.
struct RelayBodies {
    std::string roster_url, tts_url, tts_body;
};

std::optional<RelayBodies> relay_bodies(VoiceBench& b) {
    const auto base = b.account->base_url() + std::string(test::AccountServiceStandin::VOICE_PATH);
    for (const auto& request : b.account->voice_requests())
        if (request.path.ends_with("/tts")) return RelayBodies{base + "/roster", base + "/tts", request.body};
    return std::nullopt;
}

void relay_floor(benchmark::State& state, bool with_roster) {
    auto& b = fixture();
    const auto bodies = relay_bodies(b);
    if (!bodies) {
        state.SkipWithError("run the relay client's benchmark first: its /tts body is the floor's");
        return;
    }
    const std::string bearer = "Bearer " + b.access_token;
    const std::string ca = b.account->ca_file().string();
    for (auto _ : state) {
        if (with_roster && bare_request(bodies->roster_url, std::nullopt, bearer, ca) == 0) {
            state.SkipWithError("the bare roster GET failed");
            return;
        }
        const std::size_t received = bare_request(bodies->tts_url, bodies->tts_body, bearer, ca);
        if (received == 0) {
            state.SkipWithError("the bare /tts POST failed");
            return;
        }
        benchmark::DoNotOptimize(received);
    }
}

void BM_RelaySpeechFloorRawCurlTtsPost(benchmark::State& state) { relay_floor(state, false); }
BENCHMARK(BM_RelaySpeechFloorRawCurlTtsPost)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RelaySpeechFloorRawCurlRosterAndTts(benchmark::State& state) { relay_floor(state, true); }
BENCHMARK(BM_RelaySpeechFloorRawCurlRosterAndTts)->Unit(benchmark::kMillisecond)->Iterations(20);

// The arguments of transcribe_voice_audio as the page sends them.
const std::string& recording_json() {
    static const std::string json = [] {
        std::string out = R"({"input":{"mimeType":"audio/wav","audioBytes":[)";
        for (std::size_t i = 0; i < 12'582'912; ++i) {
            if (i) out.push_back(',');
            out += std::to_string(i % 256);
        }
        out += "]}}";
        return out;
    }();
    return json;
}

void decode(benchmark::State& state, bool as_now) {
    const std::string& text = recording_json();
    // transcribe_voice_audio's byte places, as the dispatcher gathers them.
    const dispatcher::BytePlace places[] = {{"input", "audioBytes"}};
    const long before = peak_rss_kib();
    for (auto _ : state) {
        auto arguments = as_now ? dispatcher::read_arguments_text(text, places) : json::parse_strict(text);
        if (!arguments) {
            state.SkipWithError(arguments.error().c_str());
            return;
        }
        auto input = dispatcher::read_value<voice::VoiceAudioInput>(arguments->at("input"));
        if (!input || input->audio_bytes.bytes.size() != 12'582'912) {
            state.SkipWithError("the recording did not decode");
            return;
        }
        benchmark::DoNotOptimize(input->audio_bytes.bytes.data());
    }
    state.counters["peak_rss_added_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 12'582'912);
}

// Now: the dispatcher's reader of the page's text, bytes scanned in one pass.
void BM_DecodeTranscriptionInput12MiB(benchmark::State& state) { decode(state, true); }
BENCHMARK(BM_DecodeTranscriptionInput12MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Before: the strict reader's value tree, one value per byte, then the record.
void BM_DecodeTranscriptionInput12MiBTreeBefore(benchmark::State& state) { decode(state, false); }
BENCHMARK(BM_DecodeTranscriptionInput12MiBTreeBefore)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeFloorRawBytesCopy(benchmark::State& state) {
    const std::string raw(12'582'912, 'x');
    const long before = peak_rss_kib();
    for (auto _ : state) {
        std::string copy = raw;
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["peak_rss_added_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 12'582'912);
}
BENCHMARK(BM_DecodeFloorRawBytesCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
