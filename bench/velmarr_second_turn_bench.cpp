// The second turn of a Velmarr thread against its first, and against the
// same tool run directly from a shell with the same prompt and arguments:
// the real, pinned Claude Code (argument 0) and Codex (argument 1), offline
// against loopback stand-ins of their model services. Each round starts a
// fresh thread, sends a first and then a second message through
// submit_turn, and times each from the send to the first streamed piece of
// the answer in the session's events (polled every millisecond); then runs
// the tool directly (sh, cd to the project, the prompt on standard input)
// and times the start to the first output line carrying the answer.
// Counters are medians of the rounds, in milliseconds, with the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velmarr/backends/cli_runtime.h"
#include "velmarr/restart.h"
#include "velmarr/runtime.h"
#include "support/model_api_standins.h"
#include "support/pinned_clis.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"
#include "velmarr/submission.h"

namespace {

using namespace talix;
using namespace talix::velmarr;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Tool {
    bool claude = true;
    fs::path program;  // the tool's own program (Claude Code) or script (Codex, run by node)
    std::string runtime;
    std::string model;
};

// Sets up the tool's environment against the stand-in, as the tests do.
void point_tool_at(const Tool& tool, const fs::path& dir, const talix::test::HttpServer& server,
                   talix::test::ScopedEnv& env) {
    fs::create_directories(dir / "home");
    env.set("HOME", (dir / "home").string());
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
        env.set(name, "http://127.0.0.1:9");
    env.set("NO_PROXY", "127.0.0.1,localhost");
    env.set("no_proxy", "127.0.0.1,localhost");
    if (tool.claude) {
        env.set("TALIX_VELMARR_CLAUDE_BIN", tool.program.string());
        env.set("IS_SANDBOX", "1");
        env.set("ANTHROPIC_BASE_URL", server.url(""));
        env.set("ANTHROPIC_API_KEY", "sk-ant-offline-bench-key");
        env.unset("CLAUDE_CONFIG_DIR");
        return;
    }
    const fs::path home = dir / "codex-home";
    fs::create_directories(home);
    std::ofstream(home / "config.toml") << "model_provider = \"loopback\"\n[model_providers.loopback]\n"
                                           "name = \"loopback\"\nbase_url = \""
                                        << server.url("/v1")
                                        << "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n";
    const fs::path wrapper = dir / "codex";
    std::ofstream(wrapper) << "#!/bin/sh\nexec node '" << tool.program.string() << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    env.set("TALIX_VELMARR_CODEX_BIN", wrapper.string());
    env.set("CODEX_HOME", home.string());
    env.set("OPENAI_API_KEY", "sk-offline-bench-key");
}

bool carries_answer(const json::Value& event) {
    const auto kind = event.value("kind", std::string());
    return (kind == "assistant_text" || kind == "assistant_delta") &&
           event.value("text", std::string()).find(talix::test::REPLY_HEAD) != std::string::npos;
}

// Sends one message and gives the seconds to the first event of its answer;
// waits until the turn has ended.
std::optional<double> timed_turn(VelmarrRuntime& runtime, const std::string& text) {
    std::size_t seen = 0;
    (void)runtime.state().with_locked([&](VelmarrStore& store) { seen = store.sessions.at("s-1").events.size(); });
    const auto start = Clock::now();
    auto sent = submit_turn(runtime, "acct-1", "s-1", text, {}, "queue", new_uuid());
    if (!sent || sent->status != "started") return std::nullopt;
    std::optional<double> first;
    const auto deadline = start + std::chrono::seconds(120);
    for (;;) {
        bool working = true;
        (void)runtime.state().with_locked([&](VelmarrStore& store) {
            const auto& record = store.sessions.at("s-1");
            for (; !first && seen < record.events.size(); ++seen) {
                if (carries_answer(record.events[seen]))
                    first = std::chrono::duration<double>(Clock::now() - start).count();
            }
            working = record.session.status == "working";
        });
        if (!working && runtime.active_run_sessions().value().empty()) break;
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return first;
}

// The tool run directly from a shell in the project folder with the prompt
// on standard input: seconds to the first output line with the answer.
std::optional<double> timed_direct_run(const Tool& tool, const fs::path& project, const fs::path& prompt_file) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", project.string()};
    if (!tool.claude) argv.push_back("node");
    argv.push_back(tool.program.string());
    const auto kind = tool.claude ? RuntimeKind::ClaudeCode : RuntimeKind::Codex;
    for (auto& arg : cli_runtime::turn_args(kind, cli_model(tool.model), std::nullopt, false, std::nullopt))
        argv.push_back(std::move(arg));
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const int in = ::open(prompt_file.c_str(), O_RDONLY | O_CLOEXEC);
    const auto start = Clock::now();
    talix::test::SpawnOptions options;
    options.argv = argv;
    options.stdin_fd = in;
    options.stdout_fd = out[1];
    auto child = talix::test::ChildProcess::spawn(options);
    ::close(out[1]);
    ::close(in);
    if (!child) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::optional<double> first;
    std::string line;
    char buffer[8192];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        for (ssize_t i = 0; i < got && !first; ++i) {
            if (buffer[i] != '\n') {
                line.push_back(buffer[i]);
                continue;
            }
            if (line.find(talix::test::REPLY_HEAD) != std::string::npos)
                first = std::chrono::duration<double>(Clock::now() - start).count();
            line.clear();
        }
    }
    ::close(out[0]);
    (void)child->wait_exit(std::chrono::seconds(60));
    return first;
}

void BM_SecondTurnAgainstFirstAndDirectRun(benchmark::State& state) {
    Tool tool;
    tool.claude = state.range(0) == 0;
    tool.program = talix::test::pinned_cli(tool.claude);
    tool.runtime = tool.claude ? "claude-code" : "codex";
    tool.model = tool.claude ? "claude-fable-5" : "gpt-5.6-ziz";
    if (!talix::test::pinned_cli_installed(tool.claude)) {
        state.SkipWithError("the pinned tool is not installed; run scripts/setup");
        return;
    }
    auto dir = talix::test::TempDir::create("talix-velmarr-second-turn-bench");
    if (!dir) {
        state.SkipWithError(dir.error().c_str());
        return;
    }
    auto script = std::make_shared<talix::test::ModelApiScript>();
    auto server = talix::test::HttpServer::start_http(tool.claude ? talix::test::messages_api(script)
                                                                  : talix::test::responses_api(script));
    if (!server) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    talix::test::ScopedEnv env;
    point_tool_at(tool, dir->path(), **server, env);
    const fs::path project = dir->path() / "project";
    fs::create_directories(project);
    const std::string prompt = "say hello to the loopback";
    const fs::path prompt_file = dir->path() / "prompt";
    std::ofstream(prompt_file) << prompt;

    std::vector<double> first_turns, second_turns, direct_runs;
    int round = 0;
    for (auto _ : state) {
        const fs::path root = dir->path() / ("workspace-" + std::to_string(round++));
        const auto paths = StatePaths::under_workspace(root);
        fs::create_directories(paths.state_dir);
        VelmarrStore store = VelmarrStore::fresh();
        SessionRecord record;
        record.owner_account_ref = "acct-1";
        record.session.id = "s-1";
        record.session.title = "Thread";
        record.session.runtime = tool.runtime;
        record.session.model_id = tool.model;
        record.session.project_path = project.string();
        record.session.status = "idle";
        store.sessions = {{"s-1", record}};
        (void)persist_store(paths.state_file, store);
        RuntimeOptions options;
        options.consent = []() -> Result<bool> { return true; };
        auto runtime = VelmarrRuntime::create(root, nullptr, std::move(options));
        if (!runtime) {
            state.SkipWithError(runtime.error().c_str());
            return;
        }
        const auto first = timed_turn(**runtime, prompt);
        const auto second = timed_turn(**runtime, prompt);
        const auto direct = timed_direct_run(tool, project, prompt_file);
        if (!first || !second || !direct) {
            state.SkipWithError("a turn or the direct run gave no answer");
            return;
        }
        first_turns.push_back(*first);
        second_turns.push_back(*second);
        direct_runs.push_back(*direct);
    }
    const double first = median(first_turns), second = median(second_turns), direct = median(direct_runs);
    state.counters["first_turn_ms"] = first * 1e3;
    state.counters["second_turn_ms"] = second * 1e3;
    state.counters["direct_run_ms"] = direct * 1e3;
    state.counters["second_to_first_ratio"] = second / first;
    state.counters["second_to_direct_ratio"] = second / direct;
}
BENCHMARK(BM_SecondTurnAgainstFirstAndDirectRun)
    ->ArgName("codex")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
