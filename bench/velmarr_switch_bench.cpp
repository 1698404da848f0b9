// A Velmarr model switch end to end, from the start of the switch of an
// idle session to the session idle on the new model, with the stand-in
// agent answering at once, next to the floor of launching the same stand-in
// directly, writing the same prompt to its standard input and reading its
// reply to the end. The ratio is the switch's own overhead: the checks and
// prompt, the three store steps and the persists. Measured on an empty
// store and on one of 1,000 sessions with 1,000 events each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "process/command.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "velmarr/governor.h"
#include "velmarr/model_switch.h"
#include "velmarr/owned_process.h"
#include "velmarr/runtime.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"
#include "velmarr/state/write_all.h"

namespace {

using namespace talix;
using namespace talix::velmarr;
using Clock = std::chrono::steady_clock;

constexpr const char* INSTRUCTION = "[switch] reply with one line";

SessionRecord idle_session(std::string id, const std::filesystem::path& project) {
    SessionRecord record;
    record.owner_account_ref = "acct-1";
    record.session.id = std::move(id);
    record.session.title = "Thread";
    record.session.runtime = "codex";
    record.session.model_id = "gpt-5.6-luna";
    record.session.project_path = project.string();
    record.session.status = "idle";
    return record;
}

// One direct launch of the stand-in with the prompt on its standard input,
// read to the end; seconds, or why the launch failed.
Result<double> floor_seconds(ResourceGovernor& governor, const std::string& agent, const std::filesystem::path& project) {
    const auto start = Clock::now();
    LaunchControl control;
    std::atomic<bool> cancel{false};
    process::Command command(agent);
    command.args({"exec", "--json", "-m", "gpt-5.6-ziz"});
    command.current_dir(project.string());
    auto outcome = launch_owned_process(governor, command, cancel, [] { return true; }, control);
    auto* launched = std::get_if<LaunchedProcess>(&outcome);
    if (launched == nullptr) return fail("the direct launch of the stand-in agent failed");
    if (state_io::write_all(launched->stdin_fd.get(), INSTRUCTION) != 0)
        return fail("the instruction could not be written to the stand-in");
    launched->stdin_fd.reset();
    char buffer[8192];
    while (::read(launched->stdout_fd.get(), buffer, sizeof buffer) > 0) {
    }
    const auto exited = launched->process->wait_for_exit();
    if (!exited) return fail("the stand-in agent could not be waited for: " + exited.error());
    if (!exited->success()) return fail("the stand-in agent failed, so the direct launch measured nothing");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ModelSwitchAgainstDirectLaunch(benchmark::State& state) {
    const auto sessions = static_cast<std::size_t>(state.range(0));
    const std::size_t events = sessions == 0 ? 0 : 1000;
    auto dir = talix::test::TempDir::create("talix-velmarr-switch-bench");
    const auto root = dir->path() / "workspace";
    const auto standin = dir->path() / "standin";
    const auto project = dir->path() / "project";
    std::filesystem::create_directories(standin);
    std::filesystem::create_directories(project);
    std::ofstream(standin / "mode") << "codex-reply";
    const std::string agent = talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT);
    ::setenv("TALIX_VELMARR_CLAUDE_BIN", agent.c_str(), 1);
    ::setenv("TALIX_VELMARR_CODEX_BIN", agent.c_str(), 1);
    ::setenv("STANDIN_DIR", standin.c_str(), 1);

    const auto paths = StatePaths::under_workspace(root);
    std::filesystem::create_directories(paths.state_dir);
    VelmarrStore store = VelmarrStore::fresh();
    store.sessions["s-0"] = idle_session("s-0", project);
    for (std::size_t i = 1; i <= sessions; ++i) {
        auto record = idle_session("s-" + std::to_string(i), project);
        for (std::size_t e = 0; e < events; ++e) {
            json::Value event = json::Value::object();
            event["kind"] = "assistant_text";
            event["text"] = "reply " + std::to_string(e);
            event["streaming"] = false;
            (void)push_event(record, std::move(event));
        }
        store.sessions[record.session.id] = std::move(record);
    }
    (void)persist_store(paths.state_file, store);
    RuntimeOptions options;
    options.consent = []() -> Result<bool> { return true; };
    auto runtime = *VelmarrRuntime::create(root, nullptr, std::move(options));
    auto governor = std::make_shared<ResourceGovernor>();

    double switch_total = 0, floor_total = 0;
    int rounds = 0;
    bool seated_on_ziz = false;
    for (auto _ : state) {
        // Between two Codex models, so that the stand-in's one reply shape
        // serves every switch.
        const std::string from = seated_on_ziz ? "gpt-5.6-ziz" : "gpt-5.6-luna";
        const std::string to = seated_on_ziz ? "gpt-5.6-luna" : "gpt-5.6-ziz";
        const auto start = Clock::now();
        if (auto started = start_model_switch(*runtime, ModelSwitchStart{"acct-1", "s-0", from, to, INSTRUCTION});
            !started) {
            state.SkipWithError(started.error().c_str());
            break;
        }
        for (;;) {
            std::string status;
            (void)runtime->state().with_locked([&](VelmarrStore& s) { status = s.sessions.at("s-0").session.status; });
            if (status != "switching") break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        switch_total += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        while (!runtime->active_run_sessions()->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::string seated;
        (void)runtime->state().with_locked([&](VelmarrStore& s) { seated = s.sessions.at("s-0").session.model_id; });
        if (seated != to) {
            state.SkipWithError("the switch did not seat the model");
            break;
        }
        seated_on_ziz = !seated_on_ziz;
        const auto floor = floor_seconds(*governor, agent, project);
        if (!floor) {
            state.SkipWithError(floor.error().c_str());
            break;
        }
        floor_total += *floor;
        ++rounds;
        state.ResumeTiming();
    }
    if (rounds == 0) return;
    state.counters["switch_ms"] = switch_total * 1e3 / rounds;
    state.counters["direct_launch_ms"] = floor_total * 1e3 / rounds;
    state.counters["switch_to_direct_ratio"] = switch_total / floor_total;
}
BENCHMARK(BM_ModelSwitchAgainstDirectLaunch)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace
