// The cost of screening what leaves a coding-agent transcript or a chat for
// credentials, beside a plain copy of the same text: a 1 MB transcript (one
// JSON line per turn, code, prose, hashes and ids, and now and then a pasted
// key) screened whole, and a 100-message chat screened message by message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/credential_shapes.h"
#include "common/redaction.h"

namespace {

std::uint64_t next(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::string random_run(std::uint64_t& state, std::size_t n) {
    static constexpr std::string_view CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(CHARS[next(state) % CHARS.size()]);
    return out;
}

std::string hex_run(std::uint64_t& state, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("0123456789abcdef"[next(state) % 16]);
    return out;
}

// What a turn of a coding session says, one piece at a time.
std::string turn_text(std::uint64_t& state) {
    switch (next(state) % 10) {
        case 0: return "Run the tests again and tell me which ones fail in src/common/credential_shapes.cpp.";
        case 1: return "I changed `redact_credentials(std::string_view text, std::string_view replacement)` so it returns early.";
        case 2: return "commit " + hex_run(state, 40) + " moved the parser; image sha256:" + hex_run(state, 64);
        case 3: return "request " + hex_run(state, 8) + "-" + hex_run(state, 4) + "-4" + hex_run(state, 3) + "-a" +
                       hex_run(state, 3) + "-" + hex_run(state, 12) + " took 120 ms";
        case 4: return "for (std::size_t i = 0; i < text.size(); ++i) { if (text[i] == '\\n') ++lines; }";
        case 5: return "export GITHUB_TOKEN=ghp_" + random_run(state, 36) + " before the push";
        case 6: return "The build failed: undefined reference to `talix::credential_shapes::table()`.";
        case 7: return "curl -H 'Authorization: Bearer " + random_run(state, 40) + "' https://api.example.com/v1/items";
        case 8: return "Das Ergebnis: 12 Tests grün, 3 rot — die Fehler liegen im Zerteiler für 日本語 Texte.";
        default: return "ok, the fix is in; the README now says how to run `make test` and where the logs go.";
    }
}

std::string transcript(std::size_t bytes) {
    std::string text;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    while (text.size() < bytes) {
        text += R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":")";
        text += turn_text(state);
        text += " ";
        text += turn_text(state);
        text += "\"}]}}\n";
    }
    return text;
}

// The patterns' automaton is built lazily and kept for the process: the
// first screening in a process pays for it, every later one reuses it. The
// figures below are of the later ones.
void warm(const std::string& text) { benchmark::DoNotOptimize(talix::redact_credentials_in_text(text)); }

std::vector<std::string> chat(std::size_t messages) {
    std::vector<std::string> out;
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    for (std::size_t i = 0; i < messages; ++i) {
        std::string message;
        for (int piece = 0; piece < 4; ++piece) message += turn_text(state) + " ";
        out.push_back(std::move(message));
    }
    return out;
}

void BM_Transcript1MB_PlainCopy(benchmark::State& state) {
    const std::string text = transcript(1 << 20);
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Transcript1MB_PlainCopy)->Unit(benchmark::kMillisecond);

void BM_Transcript1MB_CredentialTable(benchmark::State& state) {
    const std::string text = transcript(1 << 20);
    warm(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(talix::credential_shapes::redact_credentials(text, talix::REDACTED_TEXT));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Transcript1MB_CredentialTable)->Unit(benchmark::kMillisecond);

// What a title, an excerpt or a turn read back goes through.
void BM_Transcript1MB_ShownText(benchmark::State& state) {
    const std::string text = transcript(1 << 20);
    warm(text);
    for (auto _ : state) benchmark::DoNotOptimize(talix::redact_credentials_in_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Transcript1MB_ShownText)->Unit(benchmark::kMillisecond);

void BM_Chat100Messages_PlainCopy(benchmark::State& state) {
    const auto messages = chat(100);
    for (auto _ : state)
        for (const auto& message : messages) {
            std::string copy = message;
            benchmark::DoNotOptimize(copy.data());
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_Chat100Messages_PlainCopy)->Unit(benchmark::kMicrosecond);

void BM_Chat100Messages_ShownText(benchmark::State& state) {
    const auto messages = chat(100);
    for (const auto& message : messages) warm(message);
    for (auto _ : state)
        for (const auto& message : messages) benchmark::DoNotOptimize(talix::redact_credentials_in_text(message));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_Chat100Messages_ShownText)->Unit(benchmark::kMicrosecond);

}  // namespace
