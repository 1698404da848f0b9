// The built-in model engine against llama.cpp's own llama-bench on the same
// ~100 MB "lfm2" model (the test fixture's generator, larger), same threads
// and prompt: prompt tokens per second (llama-bench -p P -n 0), generation
// tokens per second after the prompt (-p 0 -n 128 -d P), time to the first
// token, the first token after a cached system prefix, and a ten-turn
// conversation: each turn's time to the first token, with turn 10 also
// answered the way a turn was answered before conversations were kept (the
// system prefix restored, the whole history decoded after it) in the same run.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "process/capture.h"
#include "process/command.h"
#include "ruvek/local_engine/local_engine.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using Clock = std::chrono::steady_clock;

constexpr int THREADS = 2;
constexpr int PROMPT = 256;
constexpr int GENERATED = 128;

const std::filesystem::path& model() {
    static const std::filesystem::path path = [] {
        static auto dir = test::TempDir::create("engine-bench").value();
        auto file = dir.path() / "lfm2-bench.gguf";
        test::Lfm2Options o;
        o.n_embd = 1024;
        o.n_ff = 4096;
        o.n_head = 16;
        o.n_layer = 12;
        o.attention_layers = {2, 5, 8, 11};
        if (auto written = test::write_lfm2_gguf(file, o); !written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            std::abort();
        }
        ::setenv(ruvek::local_engine::BACKENDS_DIR_VARIABLE, TALIX_GGML_BACKENDS_DIR, 1);
        return file;
    }();
    return path;
}

// The product opens the model with its whole context (4096 tokens);
// llama-bench sizes its context to the test (prompt, generated tokens and
// depth: at most 384 here), so the like-for-like runs use 512.
constexpr int PRODUCT_CONTEXT = 4096;
constexpr int BENCH_CONTEXT = 512;

std::shared_ptr<ruvek::local_engine::LocalEngine> engine(int context = PRODUCT_CONTEXT, int threads = THREADS) {
    auto e = ruvek::local_engine::LocalEngine::shared(
        {model(), "bench-" + std::to_string(context), static_cast<std::uint32_t>(context),
         static_cast<std::uint32_t>(threads)});
    if (!e) {
        std::fprintf(stderr, "%s\n", e.error().c_str());
        std::abort();
    }
    return *e;
}

// A user message of about `tokens` tokens (one letter each), different for
// every `variant` so no prefix is reused.
ruvek::local_engine::LocalPrompt prompt(int tokens, int variant) {
    std::string text(static_cast<std::size_t>(tokens - 20), 'a');
    text[0] = static_cast<char>('b' + variant % 20);
    return {{{"user", text}}, 0};
}

// range(0): the context; range(1), when given: the threads (0: the
// product's default).
void BM_Engine(benchmark::State& state) {
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                        : state.range(1) == 0 ? static_cast<int>(ruvek::local_engine::default_threads())
                                              : THREADS;
    state.counters["threads"] = threads;
    auto e = engine(static_cast<int>(state.range(0)), threads);
    double prompt_s = 0, gen_s = 0, ttft_ms = 0, gen_tokens = 0, prompt_tokens = 0;
    int variant = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        Clock::time_point first{};
        int pieces = 0;
        auto g = e->generate(prompt(PROMPT, variant++), GENERATED, std::nullopt,
                             ruvek::local_engine::StopRule::never(), 180, [&](std::string_view) {
                                 if (pieces++ == 0) first = Clock::now();
                             });
        const auto end = Clock::now();
        if (!g || pieces < 1 || g->completion_tokens < 2) {
            state.SkipWithError(g ? "too few tokens" : g.error().c_str());
            return;
        }
        prompt_tokens += g->prompt_tokens;
        prompt_s += std::chrono::duration<double>(first - start).count();
        ttft_ms += std::chrono::duration<double, std::milli>(first - start).count();
        // From the first piece on, every token is one decode of one token,
        // as llama-bench's generation test does; some tokens give no piece
        // of their own (a byte of a longer character), so count tokens.
        gen_tokens += g->completion_tokens;
        gen_s += std::chrono::duration<double>(end - first).count();
    }
    state.counters["prompt_tps"] = prompt_tokens / prompt_s;
    state.counters["gen_tps"] = gen_tokens / gen_s;
    state.counters["ttft_ms"] = ttft_ms / static_cast<double>(state.iterations());
}

// The first token after the system prefix: decoded afresh, then restored.
void BM_EnginePrefixCache(benchmark::State& state) {
    auto e = engine();
    const std::string system(PROMPT, 's');
    double cold_ms = 0, warm_ms = 0;
    int variant = 0;
    for (auto _ : state) {
        auto sys = system;
        sys[0] = static_cast<char>('a' + variant++ % 26);
        ruvek::local_engine::LocalPrompt p{{{"system", sys}, {"user", "hello"}}, 1};
        for (double* slot : {&cold_ms, &warm_ms}) {
            const auto start = Clock::now();
            auto g = e->generate(p, 1, std::nullopt, ruvek::local_engine::StopRule::never(), 180, nullptr);
            if (!g) {
                state.SkipWithError(g.error().c_str());
                return;
            }
            *slot += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
    }
    state.counters["first_token_cold_ms"] = cold_ms / static_cast<double>(state.iterations());
    state.counters["first_token_cached_ms"] = warm_ms / static_cast<double>(state.iterations());
}

// Time to the first piece of a generation on `e`, and the generation.
std::pair<double, ruvek::local_engine::LocalGeneration> timed_turn(ruvek::local_engine::LocalEngine& e,
                                                                  const ruvek::local_engine::LocalPrompt& p,
                                                                  std::uint32_t max_tokens) {
    const auto start = Clock::now();
    Clock::time_point first{};
    auto g = e.generate(p, max_tokens, std::nullopt, ruvek::local_engine::StopRule::never(), 180,
                        [&](std::string_view) {
                            if (first == Clock::time_point{}) first = Clock::now();
                        });
    if (!g) {
        std::fprintf(stderr, "%s\n", g.error().c_str());
        std::abort();
    }
    if (first == Clock::time_point{}) first = Clock::now();
    return {std::chrono::duration<double, std::milli>(first - start).count(), std::move(*g)};
}

constexpr int TURNS = 10;
constexpr int TURN_USER_TOKENS = 60;
constexpr std::uint32_t TURN_REPLY_TOKENS = 32;

void BM_EngineTenTurnConversation(benchmark::State& state) {
    auto e = engine();
    std::vector<double> ttft(TURNS + 1, 0.0);
    double old_path_ms = 0, reused = 0, prompt_tokens = 0;
    int round = 0;
    for (auto _ : state) {
        std::string system(PROMPT, 's');
        system[0] = static_cast<char>('a' + round++ % 26);
        ruvek::local_engine::LocalPrompt p{{{"system", system}}, 1};
        for (int turn = 1; turn <= TURNS; ++turn) {
            std::string user(TURN_USER_TOKENS, static_cast<char>('a' + turn));
            user[0] = static_cast<char>('A' + turn);
            p.messages.emplace_back("user", user);
            auto [ms, g] = timed_turn(*e, p, TURN_REPLY_TOKENS);
            ttft[static_cast<std::size_t>(turn)] += ms;
            if (turn == TURNS) {
                reused += g.reused_prefix_tokens;
                prompt_tokens += g.prompt_tokens;
            } else {
                p.messages.emplace_back("assistant", g.text);
            }
        }
        // Turn 10 again after another conversation took the engine: only
        // the system prefix is still cached.
        (void)timed_turn(*e, {{{"system", "Another conversation."}, {"user", "hello"}}, 1}, 1);
        old_path_ms += timed_turn(*e, p, TURN_REPLY_TOKENS).first;
    }
    const double n = static_cast<double>(state.iterations());
    for (int turn : {1, 2, 5, 10})
        state.counters["turn" + std::to_string(turn) + "_ttft_ms"] = ttft[static_cast<std::size_t>(turn)] / n;
    state.counters["turn10_over_turn2"] = ttft[10] / ttft[2];
    state.counters["turn10_prefix_only_ttft_ms"] = old_path_ms / n;
    state.counters["turn10_prompt_tokens"] = prompt_tokens / n;
    state.counters["turn10_reused_tokens"] = reused / n;
}

// llama-bench's average tokens per second, or why it could not be measured
// (a floor that reads 0 would make every ratio against it meaningless).
Result<double> llama_bench_rate(const std::vector<std::string>& args, int threads = THREADS) {
    if (!std::filesystem::exists(TALIX_LLAMA_BENCH))
        return fail(fmt::format("llama-bench is not built at {} (run `make bench`, which builds it)", TALIX_LLAMA_BENCH));
    // llama-bench looks for its CPU backend module in its working folder.
    process::Command command("/bin/sh");
    command.arg("-c").arg("cd \"$0\" && exec \"$@\"").arg(TALIX_GGML_BACKENDS_DIR).arg(TALIX_LLAMA_BENCH);
    command.arg("-m").arg(model().string()).arg("-t").arg(std::to_string(threads));
    for (const char* a : {"-b", "1024", "-ub", "512", "-ngl", "0", "-r", "1", "-o", "json"}) command.arg(a);
    for (const auto& a : args) command.arg(a);
    process::CaptureLimits limits;
    limits.deadline = Clock::now() + std::chrono::minutes(10);
    auto out = process::run_captured(command, limits);
    if (!out) return fail("llama-bench did not run: " + out.error());
    if (!out->status.success()) {
        std::string tail = out->stderr_bytes.substr(out->stderr_bytes.size() > 400 ? out->stderr_bytes.size() - 400 : 0);
        return fail("llama-bench failed: " + tail);
    }
    const auto parsed = json::Value::parse(out->stdout_bytes, nullptr, false);
    if (!parsed.is_array() || parsed.empty() || !parsed[0].contains("avg_ts") || !parsed[0]["avg_ts"].is_number())
        return fail("llama-bench printed no avg_ts");
    const double rate = parsed[0]["avg_ts"].get<double>();
    if (!(rate > 0)) return fail("llama-bench measured no tokens");
    return rate;
}

// range(0), when given: the threads (0: the product's default).
void BM_LlamaBench(benchmark::State& state) {
    (void)model();
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0))
                        : state.range(0) == 0 ? static_cast<int>(ruvek::local_engine::default_threads())
                                              : THREADS;
    state.counters["threads"] = threads;
    double prompt_tps = 0, gen_tps = 0;
    for (auto _ : state) {
        const auto prompt = llama_bench_rate({"-p", std::to_string(PROMPT), "-n", "0"}, threads);
        if (!prompt) {
            state.SkipWithError(prompt.error().c_str());
            return;
        }
        const auto generated = llama_bench_rate(
            {"-p", "0", "-n", std::to_string(GENERATED), "-d", std::to_string(PROMPT)}, threads);
        if (!generated) {
            state.SkipWithError(generated.error().c_str());
            return;
        }
        prompt_tps += *prompt;
        gen_tps += *generated;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["prompt_tps"] = prompt_tps / n;
    state.counters["gen_tps"] = gen_tps / n;
}

// Several runs each, their order shuffled (see main), so drifts of the
// machine's load hit both.
BENCHMARK(BM_Engine)->Args({BENCH_CONTEXT, -1})->Iterations(3)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlamaBench)->Arg(-1)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
// The product's default thread count (physical cores less one), beside
// llama-bench at the same count.
BENCHMARK(BM_Engine)->Args({BENCH_CONTEXT, 0})->Iterations(3)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlamaBench)->Arg(0)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine)->Args({PRODUCT_CONTEXT, -1})->Iterations(3)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnginePrefixCache)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineTenTurnConversation)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Google Benchmark's main, with the runs of the benchmarks interleaved in a
// random order unless the command line says otherwise.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
