// A streamed completion of 256 tokens from the real llama-server (the test
// fixture's tiny model) through TalixProviderClient, against the same
// request read raw with libcurl (the figure curl gives): time to the first
// text delta (first body byte for raw curl) and deltas per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "ruvek/provider/client.h"
#include "support/llama_server.h"

namespace {

using namespace talix;
using Clock = std::chrono::steady_clock;

constexpr int TOKENS = 256;

test::LlamaServer& server() {
    static auto* made = [] {
        auto started = test::LlamaServer::start(TOKENS);
        if (!started) {
            std::fprintf(stderr, "cannot start llama-server: %s\n", started.error().c_str());
            std::abort();
        }
        return started->release();
    }();
    return *made;
}

ruvek::types::ProviderChatRequest request() {
    ruvek::types::ProviderChatRequest r;
    r.model = "tiny";
    r.messages.push_back({"user", std::string("Say something."), {}, std::nullopt});
    return r;
}

void report(benchmark::State& state, double first_ms, double deltas, double seconds) {
    const double n = static_cast<double>(state.iterations());
    state.counters["first_delta_ms"] = first_ms / n;
    state.counters["deltas"] = deltas / n;
    state.counters["deltas_per_s"] = deltas / seconds;
}

void BM_ClientStream(benchmark::State& state) {
    ruvek::provider::ProviderEndpoints endpoints;
    endpoints.openai = server().base_url();
    auto client = ruvek::provider::TalixProviderClient::verification_client("openai", "api_key", "local", endpoints);
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    double first_ms = 0, deltas = 0, seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::optional<Clock::time_point> first;
        auto result = client->complete_stream(request(), [&](std::string_view) {
            if (!first) first = Clock::now();
            ++deltas;
        });
        const auto end = Clock::now();
        if (!result || !first) {
            state.SkipWithError(result ? "no delta" : result.error().c_str());
            return;
        }
        first_ms += std::chrono::duration<double, std::milli>(*first - start).count();
        seconds += std::chrono::duration<double>(end - start).count();
    }
    report(state, first_ms, deltas, seconds);
}

struct RawRead {
    Clock::time_point start;
    std::optional<Clock::time_point> first;
    std::size_t events = 0;
    std::string carry;
};

std::size_t on_raw(char* data, std::size_t size, std::size_t count, void* self) {
    auto* read = static_cast<RawRead*>(self);
    if (!read->first) read->first = Clock::now();
    read->carry.append(data, size * count);
    std::size_t at = 0;
    while ((at = read->carry.find("data: ", at)) != std::string::npos) {
        ++read->events;
        at += 6;
    }
    read->carry.erase(0, read->carry.size() > 5 ? read->carry.size() - 5 : 0);
    return size * count;
}

void BM_RawCurlStream(benchmark::State& state) {
    const std::string url = server().base_url() + "/chat/completions";
    const std::string body =
        R"({"model":"tiny","messages":[{"role":"user","content":"Say something."}],"stream":true})";
    double first_ms = 0, deltas = 0, seconds = 0;
    for (auto _ : state) {
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        RawRead read;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_raw);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &read);
        read.start = Clock::now();
        const CURLcode code = curl_easy_perform(easy);
        const auto end = Clock::now();
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        if (code != CURLE_OK || !read.first) {
            state.SkipWithError("raw request failed");
            return;
        }
        first_ms += std::chrono::duration<double, std::milli>(*read.first - read.start).count();
        // Events besides the text deltas: the final chunk, usage and [DONE].
        deltas += static_cast<double>(read.events);
        seconds += std::chrono::duration<double>(end - read.start).count();
    }
    report(state, first_ms, deltas, seconds);
}

BENCHMARK(BM_ClientStream)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RawCurlStream)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
