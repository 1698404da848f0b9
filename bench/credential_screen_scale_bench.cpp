// The credential screen's cost as its input grows, beside a plain scan of
// the same bytes (a byte count over the buffer): 256 KiB, 1, 4 and 16 MiB of
// random printable text, ascii85-like text, base64-like lines, prose, and
// lines of commands, settings and chat that the rows which judge a value by
// what stands around it look at and turn down (text without a line break
// among them, so a look along the line meets the whole text). The
// screen's time per byte should stay flat from one size to the next; what a
// search that started again inside each rejected candidate cost shows as a
// time per byte that grows with the size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/credential_shapes.h"

namespace {

enum Kind : std::int64_t { printable, ascii85, base64, prose, near_misses };

std::uint64_t next(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::string prose_text(std::size_t bytes, std::uint64_t& state) {
    static constexpr std::array<std::string_view, 32> WORDS = {
        "the",    "report",  "ran",     "at",     "night",  "and",    "deploy", "job",
        "failed", "because", "a",       "file",   "was",    "missing", "we",     "moved",
        "it",     "to",      "shared",  "drive",  "Monday", "review", "notes",  "of",
        "team",   "asked",   "for",     "access", "key",    "meeting", "moved", "04:00"};
    std::string out;
    std::size_t in_sentence = 0;
    while (out.size() < bytes) {
        std::string_view word = WORDS[next(state) % WORDS.size()];
        if (in_sentence == 0) {
            out.push_back(static_cast<char>(word[0] >= 'a' && word[0] <= 'z' ? word[0] - 'a' + 'A' : word[0]));
            word.remove_prefix(1);
        }
        out.append(word);
        if (++in_sentence > 6 + next(state) % 10) {
            out.append(next(state) % 4 == 0 ? ".\n" : ". ");
            in_sentence = 0;
        } else {
            out.push_back(next(state) % 9 == 0 ? ',' : ' ');
            if (out.back() == ',') out.push_back(' ');
        }
    }
    out.resize(bytes);
    return out;
}

// Near-misses one after another on one long line, each with a random word.
std::string near_miss_text(std::size_t bytes, std::uint64_t& state) {
    static constexpr std::array<std::string_view, 10> FORMS = {
        "use ops:", " for the report ", "wc -w ", " -a ", "user list on >", " password: (", "token: %",
        "secret: str, ", "--secret=team-", "Cookie: prefs=eyJ0aGVtZSI6ImRhcmsifQ; "};
    static constexpr std::string_view WORD = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    while (out.size() < bytes) {
        out.append(FORMS[next(state) % FORMS.size()]);
        for (std::size_t i = 0, n = 4 + next(state) % 8; i < n; ++i) out.push_back(WORD[next(state) % WORD.size()]);
        out.push_back(' ');
    }
    out.resize(bytes);
    return out;
}

std::string text_of(Kind kind, std::size_t bytes) {
    static constexpr std::string_view BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string out;
    out.reserve(bytes);
    switch (kind) {
        case printable:
            while (out.size() < bytes) out.push_back(static_cast<char>(' ' + next(state) % 95));
            break;
        case ascii85:
            // "!" to "u", in lines of 80 as the encoders write them.
            while (out.size() < bytes)
                out.push_back(out.size() % 81 == 80 ? '\n' : static_cast<char>('!' + next(state) % 85));
            break;
        case base64:
            while (out.size() < bytes) out.push_back(out.size() % 77 == 76 ? '\n' : BASE64[next(state) % 64]);
            break;
        case prose:
            out = prose_text(bytes, state);
            break;
        case near_misses:
            out = near_miss_text(bytes, state);
            break;
    }
    return out;
}

void set_label(benchmark::State& state) {
    static constexpr std::array<const char*, 5> NAMES = {"random printable", "ascii85", "base64", "prose", "near-misses"};
    state.SetLabel(NAMES[static_cast<std::size_t>(state.range(0))]);
}

void BM_PlainScan(benchmark::State& state) {
    const std::string text = text_of(static_cast<Kind>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '\n'));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    set_label(state);
}

void BM_CredentialScreen(benchmark::State& state) {
    const std::string text = text_of(static_cast<Kind>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    // The patterns are compiled on first use; the figures are of later screens.
    benchmark::DoNotOptimize(talix::credential_shapes::redact_credentials("warm", "[X]"));
    for (auto _ : state) benchmark::DoNotOptimize(talix::credential_shapes::redact_credentials(text, "[X]"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Seconds per byte ("2.5n" is 2.5 ns): flat across sizes when linear.
    state.counters["per_byte"] = benchmark::Counter(
        static_cast<double>(text.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    set_label(state);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t kind : {printable, ascii85, base64, prose, near_misses})
        for (std::int64_t size : {256LL << 10, 1LL << 20, 4LL << 20, 16LL << 20}) b->Args({kind, size});
}

BENCHMARK(BM_PlainScan)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CredentialScreen)->Apply(sizes)->Unit(benchmark::kMillisecond)->MinTime(0.2);

}  // namespace
