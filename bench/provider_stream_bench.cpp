// Each provider stream reader (framer plus parser) over a 10 MB recording of
// its format, against a plain line split of the same bytes: what reading
// costs above finding the line ends. The recordings repeat the text-delta
// event of each recorded stream and end with the stream's final events.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "ruvek/provider/recorded_streams.h"
#include "ruvek/provider/stream_parsers.h"

namespace {

using namespace talix::ruvek::provider;

constexpr std::size_t RECORDING_BYTES = 10 * 1024 * 1024;

// Everything before the first occurrence of `marker`, then `delta` repeated
// to 10 MB, then the text from the last event holding `tail_marker`.
std::string recording(std::string_view stream, std::string_view delta, std::string_view tail_marker) {
    std::string out(stream.substr(0, stream.find(delta)));
    while (out.size() < RECORDING_BYTES) out.append(delta);
    out.append(stream.substr(stream.rfind(tail_marker)));
    return out;
}

const std::string& recording_of(WireFormat format) {
    static const std::string openai = recording(
        recorded::OPENAI_CHAT,
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"gpt-5-2025-08-07\","
        "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"},\"finish_reason\":null}]}\n\n",
        "data: [DONE]");
    static const std::string anthropic = recording(
        recorded::ANTHROPIC,
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
        "\"text\":\"Hel\"}}\n\n",
        "event: message_stop");
    static const std::string gemini = recording(
        recorded::GEMINI,
        "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"Hel\"}],\"role\": \"model\"},\"index\": 0}],"
        "\"usageMetadata\": {\"promptTokenCount\": 5,\"totalTokenCount\": 5},\"modelVersion\": \"gemini-2.5-flash\","
        "\"responseId\": \"resp-g1\"}\r\n\r\n",
        "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"lo\"}");
    static const std::string codex = recording(
        recorded::CODEX,
        "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
        "\"output_index\":0,\"content_index\":0,\"delta\":\"Hel\"}\n\n",
        "event: response.completed");
    switch (format) {
        case WireFormat::openai_chat: return openai;
        case WireFormat::anthropic: return anthropic;
        case WireFormat::gemini: return gemini;
        case WireFormat::codex_responses: return codex;
    }
    return openai;
}

// The network hands streams over in pieces; 16 KiB is a typical read.
constexpr std::size_t PIECE = 16 * 1024;

void BM_StreamReader(benchmark::State& state, WireFormat format) {
    const std::string& body = recording_of(format);
    std::size_t deltas = 0;
    for (auto _ : state) {
        auto reader = make_stream_reader(format, "p", "m", "Peer");
        SseFramer framer;
        TextDelta on_text = [&](std::string_view) { ++deltas; };
        auto handler = [&](SseEvent&& event) { return reader->event(event, on_text); };
        for (std::size_t at = 0; at < body.size(); at += PIECE) {
            if (!framer.feed(std::string_view(body).substr(at, PIECE), handler)) state.SkipWithError("refused");
        }
        if (!framer.finish(handler)) state.SkipWithError("refused");
        auto answer = reader->finish();
        if (!answer) state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["deltas"] = benchmark::Counter(static_cast<double>(deltas) / static_cast<double>(state.iterations()));
}

void BM_LineSplit(benchmark::State& state, WireFormat format) {
    const std::string& body = recording_of(format);
    for (auto _ : state) {
        std::size_t lines = 0;
        std::string_view rest(body);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            benchmark::DoNotOptimize(line);
            ++lines;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK_CAPTURE(BM_StreamReader, openai_chat, WireFormat::openai_chat)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LineSplit, openai_chat, WireFormat::openai_chat)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamReader, anthropic, WireFormat::anthropic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LineSplit, anthropic, WireFormat::anthropic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamReader, gemini, WireFormat::gemini)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LineSplit, gemini, WireFormat::gemini)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamReader, codex, WireFormat::codex_responses)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LineSplit, codex, WireFormat::codex_responses)->Unit(benchmark::kMillisecond);

}  // namespace
