// Redaction and sensitive-content screens on long mixed text (the worst case:
// nothing matches, so every marker search and every segment runs to the end)
// and on many short texts (per-call overhead, as for JSON string members).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/redaction.h"
#include "common/sensitive_content.h"

namespace {

// Deterministic words: prose, accented and CJK words, numbers, paths, and
// long identifiers that reach the token rules without being secrets.
const std::vector<std::string> WORDS = {
    "the",      "meeting",   "moved",       "to",          "Thursday,",    "and",       "notes",
    "are",      "in",        "(draft)",     "Grüße",       "naïve",        "日本語の",  "文章",
    "Ελληνικά", "ΟΔΟΣ",      "12:30",       "2024-05-01",  "/home/user/docs", "[link]", "\"quoted\"",
    "deployment_configuration_manager_module", "http://example.invalid/path?q=1",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "a-b-c-d-e-f-g-h-i-j-k-l", "—",  "…",
};

std::uint64_t next(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::string mixed_text(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    while (text.size() < bytes) {
        text += WORDS[next(state) % WORDS.size()];
        text += (next(state) % 11 == 0) ? "\n" : " ";
    }
    return text;
}

std::vector<std::string> short_texts(std::size_t count) {
    std::vector<std::string> texts;
    texts.reserve(count);
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    for (std::size_t i = 0; i < count; ++i) {
        switch (next(state) % 8) {
            case 0: texts.push_back("sk-" + std::to_string(next(state))); break;
            case 1: texts.push_back("a1b2c3d4e5f6g7h8i9j0k1l2m3"); break;
            case 2: texts.push_back("Grüße aus Köln"); break;
            default: texts.push_back(WORDS[next(state) % WORDS.size()]); break;
        }
    }
    return texts;
}

void BM_ContainsSensitiveContent_1MB(benchmark::State& state) {
    const std::string text = mixed_text(1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(talix::sensitive_content::contains_sensitive_content(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ContainsSensitiveContent_1MB)->Unit(benchmark::kMillisecond);

void BM_SanitizeTextValue_1MB(benchmark::State& state) {
    const std::string text = mixed_text(1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(talix::sanitize_text_value(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SanitizeTextValue_1MB)->Unit(benchmark::kMillisecond);

void BM_ContainsSensitiveContent_ShortTexts(benchmark::State& state) {
    const auto texts = short_texts(10000);
    for (auto _ : state)
        for (const auto& text : texts)
            benchmark::DoNotOptimize(talix::sensitive_content::contains_sensitive_content(text));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_ContainsSensitiveContent_ShortTexts)->Unit(benchmark::kMicrosecond);

void BM_SanitizeTextValue_ShortTexts(benchmark::State& state) {
    const auto texts = short_texts(10000);
    for (auto _ : state)
        for (const auto& text : texts) benchmark::DoNotOptimize(talix::sanitize_text_value(text));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_SanitizeTextValue_ShortTexts)->Unit(benchmark::kMicrosecond);

}  // namespace
