// Local models the user added, on two ~100 MB "lfm2" files (the engine
// bench's size, two seeds) added through the real command: a switch from one
// to the other through `select_local_model` (load the new one, record it,
// unload the old one) against llama.cpp's own loader opening the same file
// with the same context in this process; and the first token on an added
// model against the same file opened the way the built-in model is, in the
// same run (the engine bench sets the built-in model's ratio to llama-bench).
#include <benchmark/benchmark.h>

#include <llama.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dispatcher/app_handle.h"
#include "ruvek/local_commands/added_model_commands.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_engine/model_probe.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/local_model.h"
#include "support/build_tree.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using Clock = std::chrono::steady_clock;
namespace le = ruvek::local_engine;

constexpr int PROMPT = 256;
constexpr std::uint32_t THREADS = 2;

class QuietApp final : public dispatcher::AppHandle {
public:
    void emit(std::string_view, const json::Ordered&) override {}
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows here"); }
};

struct Fixture {
    test::TempDir dir = test::TempDir::create("added-bench").value();
    std::filesystem::path files[2];
    std::string ids[2];
    QuietApp app;
};

Fixture& fixture() {
    static Fixture* f = [] {
        auto* out = new Fixture;
        ::setenv(le::BACKENDS_DIR_VARIABLE, TALIX_GGML_BACKENDS_DIR, 1);
        le::set_model_probe_program(test::in_build_tree("lib/talix-os/talix-model-probe"));
        ::setenv("TALIX_OS_WORKSPACE_ROOT", (out->dir.path() / "workspace").c_str(), 1);
        for (int i = 0; i < 2; ++i) {
            test::Lfm2Options o;
            o.n_embd = 1024;
            o.n_ff = 4096;
            o.n_head = 16;
            o.n_layer = 12;
            o.attention_layers = {2, 5, 8, 11};
            o.seed = 31 + static_cast<std::uint32_t>(i);
            out->files[i] = out->dir.path() / ("own-" + std::to_string(i) + ".gguf");
            if (auto written = test::write_lfm2_gguf(out->files[i], o); !written) {
                std::fprintf(stderr, "%s\n", written.error().c_str());
                std::abort();
            }
            auto added = ruvek::local_commands::add_local_model_file(out->app, {out->files[i].string()});
            if (!added) {
                std::fprintf(stderr, "%s\n", added.error().c_str());
                std::abort();
            }
            out->ids[i] = (*added)["id"].get<std::string>();
        }
        return out;
    }();
    return *f;
}

// Each iteration switches to the other model; the timed step is the whole
// command.
void BM_SwitchAddedModels(benchmark::State& state) {
    auto& f = fixture();
    int next = 0;
    if (auto first = ruvek::local_commands::select_local_model(f.app, {f.ids[next]}); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    double ms = 0;
    for (auto _ : state) {
        next = 1 - next;
        const auto start = Clock::now();
        auto switched = ruvek::local_commands::select_local_model(f.app, {f.ids[next]});
        ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!switched) {
            state.SkipWithError(switched.error().c_str());
            return;
        }
    }
    state.counters["switch_ms"] = ms / static_cast<double>(state.iterations());
}

// The engine's own part of a switch: the new model's engine started and the
// old one shut down, without the command's checks and its recorded choice.
void BM_EngineSwitch(benchmark::State& state) {
    auto& f = fixture();
    le::LocalEngine::release_shared();
    const auto root = std::filesystem::path(std::getenv("TALIX_OS_WORKSPACE_ROOT"));
    le::LocalEngineConfig configs[2];
    for (int i = 0; i < 2; ++i) {
        const auto record = ruvek::local_model::added_model(root, f.ids[i]);
        if (!record) {
            state.SkipWithError("no added record");
            return;
        }
        configs[i] = {record->path, record->id, ruvek::local_model::engine_context_tokens(*record),
                      le::default_threads()};
    }
    int next = 0;
    (void)le::LocalEngine::shared(configs[next]);
    double ms = 0;
    for (auto _ : state) {
        next = 1 - next;
        const auto start = Clock::now();
        auto e = le::LocalEngine::shared(configs[next]);
        ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!e) {
            state.SkipWithError(e.error().c_str());
            return;
        }
    }
    state.counters["engine_switch_ms"] = ms / static_cast<double>(state.iterations());
}

// llama.cpp's own loader: the model and a context as the engine asks for
// them (CPU only, the added model's context, batch 1024), then freed.
void BM_LlamaLoad(benchmark::State& state) {
    auto& f = fixture();
    le::LocalEngine::release_shared();
    const auto record = ruvek::local_model::added_model(std::getenv("TALIX_OS_WORKSPACE_ROOT"), f.ids[0]);
    if (!record) {
        state.SkipWithError("no added record");
        return;
    }
    const auto threads = static_cast<std::int32_t>(le::default_threads());
    double ms = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        llama_model* model = llama_model_load_from_file(f.files[0].c_str(), mp);
        auto cp = llama_context_default_params();
        cp.n_ctx = ruvek::local_model::engine_context_tokens(*record);
        cp.n_batch = 1024;
        cp.n_threads = threads;
        cp.n_threads_batch = threads;
        llama_context* ctx = model ? llama_init_from_model(model, cp) : nullptr;
        if (ctx) llama_free(ctx);
        if (model) llama_model_free(model);
        ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!ctx) {
            state.SkipWithError("llama.cpp could not load the model");
            return;
        }
    }
    state.counters["load_ms"] = ms / static_cast<double>(state.iterations());
}

double first_token_ms(le::LocalEngine& e, int variant) {
    std::string text(PROMPT - 20, 'a');
    text[0] = static_cast<char>('b' + variant % 20);
    const auto start = Clock::now();
    Clock::time_point first{};
    auto g = e.generate({{{"user", text}}, 0}, 1, std::nullopt, le::StopRule::never(), 180,
                        [&](std::string_view) { first = Clock::now(); });
    if (!g) return -1;
    if (first == Clock::time_point{}) first = Clock::now();
    return std::chrono::duration<double, std::milli>(first - start).count();
}

// The added model as the chat opens it (the workspace's chosen model: its
// path and context from the added record) and the same file opened with
// the built-in model's configuration, both resident, measured in turn so
// the machine's load falls on both alike. Two threads each, as the engine
// bench measures the built-in model against llama-bench.
void BM_FirstTokenAddedAgainstBuiltIn(benchmark::State& state) {
    auto& f = fixture();
    if (auto chosen = ruvek::local_commands::select_local_model(f.app, {f.ids[0]}); !chosen) {
        state.SkipWithError(chosen.error().c_str());
        return;
    }
    const auto active = ruvek::local_model::active_model(std::getenv("TALIX_OS_WORKSPACE_ROOT"));
    if (!active || active->source != ruvek::local_model::LocalModelSource::added) {
        state.SkipWithError("the added model is not the chosen one");
        return;
    }
    auto added = le::LocalEngine::shared({active->path, active->spec.id, active->spec.context_tokens, THREADS});
    auto built_in = le::LocalEngine::shared({f.files[0], "tumbler", 4096, THREADS});
    if (!added || !built_in) {
        state.SkipWithError("an engine did not start");
        return;
    }
    double added_ms = 0, built_in_ms = 0;
    int variant = 0;
    for (auto _ : state) {
        const double a = first_token_ms(**added, variant++);
        const double b = first_token_ms(**built_in, variant++);
        if (a < 0 || b < 0) {
            state.SkipWithError("no first token");
            return;
        }
        added_ms += a;
        built_in_ms += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["added_ttft_ms"] = added_ms / n;
    state.counters["built_in_ttft_ms"] = built_in_ms / n;
    state.counters["added_over_built_in"] = added_ms / built_in_ms;
}

BENCHMARK(BM_SwitchAddedModels)->Iterations(6)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineSwitch)->Iterations(6)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlamaLoad)->Iterations(6)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstTokenAddedAgainstBuiltIn)->Iterations(8)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
