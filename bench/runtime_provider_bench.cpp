// The coding-agent runtime path, each measurement beside its floor in one run:
// - the bounded runner reading 4 MiB of standard output, against a plain
//   spawn-and-read of the same child (process::run_captured);
// - the gate (version floor and isolation probe) for a stand-in Codex behind
//   a small exec wrapper (probe cached after the first call) and for the bare
//   stand-in script (no probe key: probed on every call), against one bare
//   "--version" run of the same tool;
// - how long a running tool lives after its guard starts refusing;
// - the gate for the pinned npm Codex: its Node launcher (no probe key, so
//   every call probes) and the package's native program, cold (a model not
//   probed before, so the probe runs) and cached, against one bare
//   "--version" run of each. These run in a private network namespace with
//   only loopback, the probe's listener standing in for the API.
// The tools are the scripted stand-ins of the tests; the probe talks to a
// loopback listener only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "process/capture.h"
#include "process/command.h"
#include "ruvek/runtime_provider/bounded_process.h"
#include "ruvek/runtime_provider/private_dirs.h"
#include "ruvek/runtime_provider/version_gate.h"
#include "support/build_tree.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

#ifndef TALIX_RUNTIME_STANDINS
#define TALIX_RUNTIME_STANDINS ""
#endif
#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace {

namespace fs = std::filesystem;
namespace rp = talix::ruvek::runtime_provider;
using namespace std::chrono_literals;

struct Tree {
    talix::test::TempDir dir;
    fs::path bare;
    fs::path wrapped;
};

// bin/codex is the stand-in behind an exec wrapper; plain/codex the script.
Tree& tree() {
    static std::optional<Tree> made;
    if (made) return *made;
    auto dir = talix::test::TempDir::create("rp-bench");
    if (!dir) std::abort();
    auto script = talix::test::read_text_file(fs::path(talix::test::in_source_tree(TALIX_RUNTIME_STANDINS)) / "codex");
    if (!script) std::abort();
    auto impl = dir->write_file("impl/codex-impl", *script, 0755);
    auto bare = dir->write_file("plain/codex", *script, 0755);
    auto wrapped = dir->write_file("bin/codex", "#!/bin/sh\nexec " + impl->string() + " \"$@\"\n", 0755);
    if (!impl || !bare || !wrapped) std::abort();
    made.emplace(Tree{std::move(*dir), *bare, *wrapped});
    return *made;
}

void BM_RunnerFourMiB(benchmark::State& state) {
    rp::BoundedRun run;
    run.program = "/bin/sh";
    run.args = {"-c", "head -c 4194304 /dev/zero"};
    run.working_dir = "/";
    run.time_limit = 30s;
    for (auto _ : state) {
        auto out = rp::bounded_process_inner(run);
        if (!out || out->size() != rp::RUN_OUTPUT_CAP) state.SkipWithError("runner failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rp::RUN_OUTPUT_CAP));
}
BENCHMARK(BM_RunnerFourMiB)->Unit(benchmark::kMillisecond);

void BM_PlainSpawnAndRead(benchmark::State& state) {
    talix::process::Command command("/bin/sh");
    command.args({"-c", "head -c 4194304 /dev/zero"});
    talix::process::CaptureLimits limits;
    limits.stdout_cap = rp::RUN_OUTPUT_CAP;
    for (auto _ : state) {
        auto out = talix::process::run_captured(command, limits);
        if (!out || out->stdout_bytes.size() != rp::RUN_OUTPUT_CAP) state.SkipWithError("capture failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rp::RUN_OUTPUT_CAP));
}
BENCHMARK(BM_PlainSpawnAndRead)->Unit(benchmark::kMillisecond);

void gate(benchmark::State& state, const fs::path& program) {
    auto root = rp::PrivateDirectory::create();
    if (!root) {
        state.SkipWithError("no private folder");
        return;
    }
    for (auto _ : state) {
        auto path = rp::assert_supported_version_binary("codex", program.string(), root->path(), nullptr, "gpt-5.1-codex");
        if (!path) state.SkipWithError(path.error().c_str());
    }
}

void BM_GateCachedWrapper(benchmark::State& state) { gate(state, tree().wrapped); }
BENCHMARK(BM_GateCachedWrapper)->Unit(benchmark::kMillisecond);

void BM_GateScriptWithoutKey(benchmark::State& state) { gate(state, tree().bare); }
BENCHMARK(BM_GateScriptWithoutKey)->Unit(benchmark::kMillisecond);

void BM_BareVersionRun(benchmark::State& state) {
    rp::BoundedRun run;
    run.program = tree().wrapped;
    run.args = {"--version"};
    run.working_dir = tree().dir.path();
    run.time_limit = 3s;
    for (auto _ : state) {
        if (!rp::bounded_process_inner(run)) state.SkipWithError("version failed");
    }
}
BENCHMARK(BM_BareVersionRun)->Unit(benchmark::kMillisecond);

// From the first refusing guard call to the runner's return, tool killed.
void BM_RefusingGuardStopsTheTool(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<int> calls{0};
        std::chrono::steady_clock::time_point refused;
        rp::BoundedRun run;
        run.program = "/bin/sleep";
        run.args = {"30"};
        run.working_dir = "/";
        run.time_limit = 30s;
        run.guard = [&]() -> talix::Result<void> {
            if (++calls < 3) return {};
            refused = std::chrono::steady_clock::now();
            return talix::fail("refused");
        };
        auto out = rp::bounded_process_inner(run);
        const auto ended = std::chrono::steady_clock::now();
        if (out) state.SkipWithError("guard ignored");
        state.SetIterationTime(std::chrono::duration<double>(ended - refused).count());
    }
}
BENCHMARK(BM_RefusingGuardStopsTheTool)->UseManualTime()->Unit(benchmark::kMillisecond);

// The pinned npm Codex: its launcher and the native program beside it, in
// a folder of its own with HOME and the proxies pointed at dead ends, inside
// a network namespace with only loopback. None when it is not installed or
// no namespace can be made.
struct NpmCodex {
    std::unique_ptr<talix::test::PrivateNetwork> network;
    talix::test::TempDir home;
    fs::path launcher;
    fs::path native;
};

NpmCodex* npm_codex() {
    static std::optional<NpmCodex> made;
    static bool tried = false;
    if (tried) return made ? &*made : nullptr;
    tried = true;
    const fs::path modules(TALIX_CODEX_CLI);
    if (modules.empty() || !fs::exists(modules / ".bin" / "codex")) return nullptr;
    fs::path native;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(modules / "@openai", ec))
        if (entry.path().filename() == "codex" && entry.path().parent_path().filename() == "bin" &&
            entry.is_regular_file() && entry.path().string().find("/vendor/") != std::string::npos)
            native = entry.path();
    if (native.empty()) return nullptr;
    auto network = talix::test::PrivateNetwork::enter();
    auto home = talix::test::TempDir::create("rp-bench-npm");
    if (!network || !home) return nullptr;
    ::setenv("HOME", home->path().c_str(), 1);
    ::setenv("TMPDIR", home->path().c_str(), 1);
    ::unsetenv("CODEX_HOME");
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
        ::setenv(name, "http://127.0.0.1:9", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    made.emplace(NpmCodex{std::move(*network), std::move(*home), fs::canonical(modules / ".bin" / "codex"), native});
    return &*made;
}

// Cold: each call asks for a model not probed before, so the whole probe
// runs; cached: one model, probed once before the timing.
void npm_gate(benchmark::State& state, bool native, bool cold) {
    NpmCodex* codex = npm_codex();
    if (!codex) {
        state.SkipWithError("the pinned npm Codex is not installed or no network namespace could be made");
        return;
    }
    auto root = rp::PrivateDirectory::create();
    if (!root) {
        state.SkipWithError("no private folder");
        return;
    }
    const fs::path program = native ? codex->native : codex->launcher;
    int model = 0;
    if (!cold) {
        auto first = rp::assert_supported_version_binary("codex", program.string(), root->path(), nullptr, "gpt-5.1-codex");
        if (!first) {
            state.SkipWithError(first.error().c_str());
            return;
        }
    }
    for (auto _ : state) {
        const std::string name = cold ? "gpt-5.1-codex-b" + std::to_string(++model) : "gpt-5.1-codex";
        auto path = rp::assert_supported_version_binary("codex", program.string(), root->path(), nullptr, name);
        if (!path) {
            state.SkipWithError(path.error().c_str());
            break;
        }
    }
}

void npm_version(benchmark::State& state, bool native) {
    NpmCodex* codex = npm_codex();
    if (!codex) {
        state.SkipWithError("the pinned npm Codex is not installed or no network namespace could be made");
        return;
    }
    rp::BoundedRun run;
    run.program = native ? codex->native : codex->launcher;
    run.args = {"--version"};
    run.working_dir = codex->home.path();
    run.time_limit = 10s;
    for (auto _ : state) {
        if (!rp::bounded_process_inner(run)) state.SkipWithError("version failed");
    }
}

void BM_NpmCodexLauncherGate(benchmark::State& state) { npm_gate(state, false, true); }
BENCHMARK(BM_NpmCodexLauncherGate)->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_NpmCodexLauncherBareVersion(benchmark::State& state) { npm_version(state, false); }
BENCHMARK(BM_NpmCodexLauncherBareVersion)->Unit(benchmark::kMillisecond)->Iterations(10);
void BM_NpmCodexNativeGateCold(benchmark::State& state) { npm_gate(state, true, true); }
BENCHMARK(BM_NpmCodexNativeGateCold)->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_NpmCodexNativeGateCached(benchmark::State& state) { npm_gate(state, true, false); }
BENCHMARK(BM_NpmCodexNativeGateCached)->Unit(benchmark::kMillisecond)->Iterations(10);
void BM_NpmCodexNativeBareVersion(benchmark::State& state) { npm_version(state, true); }
BENCHMARK(BM_NpmCodexNativeBareVersion)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
