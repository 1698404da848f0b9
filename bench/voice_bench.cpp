// Voice against the local voice service stand-in (espeak-ng behind
// tests/voice/voice_service_standin.py), each beside its floor in one run:
// local speech of a 2,000-character reply through the voice client beside a
// bare libcurl POST of the same "/speak" body, and the decoding of a 12 MiB
// transcription input (JSON byte array) beside a copy of the raw bytes, with
// the peak resident memory each adds.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dispatcher/record_codec.h"
#include "voice/system_local.h"
#include "voice/types.h"

namespace {

namespace local = talix::voice::system_local;

struct StandIn {
    pid_t pid = -1;
    std::string url;
    StandIn() {
        char folder[] = "/tmp/voice-bench-XXXXXX";
        if (!::mkdtemp(folder)) return;
        const std::string base(folder);
        std::ofstream(base + "/health.json")
            << R"({"engine":"espeak","tts":{"ready":true,"voices":[{"id":"ruvek"},{"id":"velmarr"}]}})";
        std::ofstream(base + "/script.json") << "{}";
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            const std::string script = std::string(TALIX_SOURCE_DIR) + "/tests/voice/voice_service_standin.py";
            const std::string health = base + "/health.json", plan = base + "/script.json", log = base + "/log";
            ::execl("/usr/bin/python3", "python3", script.c_str(), health.c_str(), plan.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string port;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') port.push_back(c);
        ::close(fds[0]);
        url = "http://127.0.0.1:" + port;
        ::setenv("TALIX_VOICE_SERVICE_URL", url.c_str(), 1);
    }
    ~StandIn() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

StandIn& standin() {
    static StandIn service;
    return service;
}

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

void BM_LocalSpeech2000Characters(benchmark::State& state) {
    standin();
    const std::string text = reply_text();
    for (auto _ : state) {
        auto audio = local::synthesize_as(text, talix::voice::VoiceAgent::Ruvek, std::nullopt);
        if (!audio) {
            state.SkipWithError(audio.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(audio->audio_bytes.bytes.data());
    }
}
BENCHMARK(BM_LocalSpeech2000Characters)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LocalSpeechFloorRawCurlPost(benchmark::State& state) {
    const std::string url = standin().url + "/speak";
    const std::string body = local::speak_body(local::LocalVoice{.id = "ruvek", .name = "ruvek"}, reply_text());
    for (auto _ : state) {
        CURL* h = curl_easy_init();
        std::size_t received = 0;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
        curl_easy_perform(h);
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        benchmark::DoNotOptimize(received);
    }
}
BENCHMARK(BM_LocalSpeechFloorRawCurlPost)->Unit(benchmark::kMillisecond)->Iterations(5);

const std::string& recording_json() {
    static const std::string json = [] {
        std::string out = R"({"mimeType":"audio/wav","audioBytes":[)";
        for (std::size_t i = 0; i < 12'582'912; ++i) {
            if (i) out.push_back(',');
            out += std::to_string(i % 256);
        }
        out += "]}";
        return out;
    }();
    return json;
}

void BM_DecodeTranscriptionInput12MiB(benchmark::State& state) {
    const std::string& text = recording_json();
    const long before = peak_rss_kib();
    for (auto _ : state) {
        auto input = talix::dispatcher::read_text<talix::voice::VoiceAudioInput>(text);
        benchmark::DoNotOptimize(input->audio_bytes.bytes.data());
    }
    state.counters["peak_rss_added_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 12'582'912);
}
BENCHMARK(BM_DecodeTranscriptionInput12MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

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
