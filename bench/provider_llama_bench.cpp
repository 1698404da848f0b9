// A streamed completion of 256 tokens from the real llama-server (the test
// fixture's tiny model) through TalixProviderClient, against the same
// request read raw with libcurl (the figure curl gives): time to the first
// text delta (first body byte for raw curl) and deltas per second. Then
// first token through the OpenAI-compatible server provider against the
// floor, a direct streamed request to the same server, interleaved in one
// run so both see the same load: each iteration makes one request of each,
// alternating which goes first, and first token is the first text delta on
// both sides (the raw side parses the SSE events for the first non-empty
// "content"). Its counters: each side's mean, the provider's mean over the
// direct one, and whether that is within the target of +25 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "base/secret.h"
#include "ruvek/provider/client.h"
#include "support/llama_server.h"

namespace {

using namespace talix;
using Clock = std::chrono::steady_clock;

constexpr int TOKENS = 256;
constexpr double TARGET_OVER_MS = 25.0;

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

struct FirstText {
    std::optional<Clock::time_point> first;
    std::string carry;
};

// The first SSE event whose delta carries text.
std::size_t on_first_text(char* data, std::size_t size, std::size_t count, void* self) {
    auto* read = static_cast<FirstText*>(self);
    if (read->first) return size * count;
    read->carry.append(data, size * count);
    std::size_t end = 0;
    while ((end = read->carry.find("\n\n")) != std::string::npos) {
        const std::string event = read->carry.substr(0, end);
        read->carry.erase(0, end + 2);
        const auto at = event.find("\"content\":\"");
        if (at != std::string::npos && event.compare(at + 11, 1, "\"") != 0) {
            read->first = Clock::now();
            break;
        }
    }
    return size * count;
}

std::optional<double> direct_first_ms(const std::string& url, const std::string& body) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    FirstText read;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_first_text);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &read);
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || !read.first) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*read.first - start).count();
}

std::optional<double> provider_first_ms(ruvek::provider::TalixProviderClient& client) {
    const auto start = Clock::now();
    std::optional<Clock::time_point> first;
    auto result = client.complete_stream(request(), [&](std::string_view delta) {
        if (!first && !delta.empty()) first = Clock::now();
    });
    if (!result || !first) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*first - start).count();
}

void BM_FirstTokenProviderBesideDirect_Floor(benchmark::State& state) {
    auto client =
        ruvek::provider::TalixProviderClient::compatible_server_client(server().base_url(), SecretString(), "tiny");
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    const std::string url = server().base_url() + "/chat/completions";
    const std::string body =
        R"({"model":"tiny","messages":[{"role":"user","content":"Say something."}],"stream":true})";
    // One of each first, so neither side pays for the server's first request.
    (void)provider_first_ms(*client);
    (void)direct_first_ms(url, body);
    double provider_ms = 0, direct_ms = 0;
    bool provider_first = true;
    for (auto _ : state) {
        std::optional<double> p, d;
        if (provider_first) {
            p = provider_first_ms(*client);
            d = direct_first_ms(url, body);
        } else {
            d = direct_first_ms(url, body);
            p = provider_first_ms(*client);
        }
        provider_first = !provider_first;
        if (!p || !d) {
            state.SkipWithError("a request gave no text");
            return;
        }
        provider_ms += *p;
        direct_ms += *d;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["provider_first_ms"] = provider_ms / n;
    state.counters["direct_first_ms"] = direct_ms / n;
    state.counters["over_ms"] = (provider_ms - direct_ms) / n;
    state.counters["within_target"] = (provider_ms - direct_ms) / n <= TARGET_OVER_MS ? 1 : 0;
}

BENCHMARK(BM_ClientStream)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RawCurlStream)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstTokenProviderBesideDirect_Floor)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
