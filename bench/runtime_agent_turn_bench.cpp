// A phone's agent turn end to end with the real pinned Claude Code against
// its loopback model stand-in, in one run beside its floor:
// BM_PhoneTurn: a signed submit through the runtime-agent route chain (real
// keyring, real pairing), then signed long-polls of the turn's events until
// the final page; "first_event_s" is the time from the submit to the first
// page with an event, "final_s" (the iteration time) to the final page.
// BM_ToolDirect: the same tool run directly with the same arguments and the
// same prompt on standard input; "first_event_s" is the time to its first
// output line, "final_s" to its exit. The ratios of the two rows are the
// desktop's cost over the tool itself.
// BM_EightPhonesPolling: one turn followed by 8 long-polls at once, each
// until the final page; the time to the last final page.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "phone_over_loopback.h"
#include "process/command.h"
#include "runtime_agents/environment.h"
#include "runtime_agents/guidance/guidance.h"
#include "runtime_agents/routes/handler.h"
#include "runtime_agents/runner/text.h"
#include "runtime_agents/turn_runner.h"
#include "signed_in_workspace.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"
#include "velmarr/backends/cli_runtime.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace {

using namespace talix;
using namespace std::chrono_literals;
using bench::must;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* PROMPT = "Say hello.";

struct World {
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    bench::Phone phone;
    std::shared_ptr<test::ModelApiScript> script = std::make_shared<test::ModelApiScript>();
    std::unique_ptr<test::HttpServer> model;
    std::shared_ptr<runtime_agents::RuntimeAgentsEnv> env;
    std::string claude;
    std::string agent_id;
    std::atomic<int> requests{0};
};

World& world() {
    static World* made = [] {
        auto* w = new World;
        w->claude = (fs::path(TALIX_CLAUDE_CLI) / "claude").string();
        if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(w->claude))
            bench::die("the pinned Claude Code is not installed; run scripts/setup");
        bench::start_private_keyring();
        w->workspace = bench::signed_in_workspace("runtime-agent-turn-bench", 42);
        auto db = w->workspace->open();
        bench::pair_phone(db, w->phone);
        w->model = must(test::HttpServer::start_http(test::messages_api(w->script)), "model stand-in");
        const fs::path home = w->workspace->dir.path() / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("IS_SANDBOX", "1", 1);
        ::setenv("ANTHROPIC_BASE_URL", w->model->url("").c_str(), 1);
        ::setenv("ANTHROPIC_API_KEY", "sk-ant-offline-test-key", 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY"})
            ::setenv(proxy, "http://127.0.0.1:9", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        w->env = runtime_agents::RuntimeAgentsEnv::make(home, "desk");
        const fs::path root = w->workspace->root;
        w->env->open_db = [root]() { return workspace::open_database(root); };
        const std::string claude = w->claude;
        w->env->resolve_claude = [claude] { return std::optional<std::string>(claude); };
        w->env->probe_runtime = [](std::string_view id) -> std::optional<std::pair<bool, bool>> {
            return std::pair{id == "claude", id == "claude"};
        };
        w->env->ring_doorbell = [](std::string) {};
        return w;
    }();
    return *made;
}

ondova::listener::RouteReply call(World& w, const std::string& route, json::Value body) {
    const std::string request_id = "request.bench." + std::to_string(++w.requests);
    body["protocolId"] = "talix.runtime-agents.v1";
    body["accountRef"] = "account.42";
    body["requestId"] = request_id;
    const std::string path = "/v1/continuity/runtime-agents/" + route;
    return runtime_agents::routes::handle_inner(w.env, w.phone.signed_request(path, body, request_id), path);
}

const std::string& agent(World& w) {
    if (w.agent_id.empty()) {
        const auto connected = call(w, "connect", {{"runtimeId", "claude"}, {"clientConnectionId", "conn.bench"}});
        if (connected.status != 200) bench::die("connect: " + connected.value.dump());
        w.agent_id = connected.value["agent"]["agentId"];
    }
    return w.agent_id;
}

std::string submit(World& w, const std::string& turn_id) {
    const auto submitted = call(w, "turns/submit",
                                {{"agentId", agent(w)}, {"conversationId", "conversation." + turn_id},
                                 {"turnId", turn_id}, {"messageId", "message." + turn_id}, {"text", PROMPT}});
    if (submitted.status != 200) bench::die("submit: " + submitted.value.dump());
    return turn_id;
}

// Long-polls until the final page; the moment the first event arrived.
Clock::time_point follow(World& w, const std::string& turn_id) {
    std::optional<Clock::time_point> first;
    std::int64_t after = 0;
    for (;;) {
        const auto page = call(w, "turns/events", {{"turnId", turn_id}, {"afterSequence", after}, {"waitMs", 20000}});
        if (page.status != 200) bench::die("events: " + page.value.dump());
        if (!page.value["events"].empty()) {
            if (!first) first = Clock::now();
            after = page.value["events"].back()["sequence"];
        }
        if (page.value["terminal"] == true) {
            if (page.value["turn"]["state"] != "completed") bench::die("turn: " + page.value.dump());
            return first.value_or(Clock::now());
        }
    }
}

void BM_PhoneTurn(benchmark::State& state) {
    World& w = world();
    double first_total = 0;
    int round = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string turn = submit(w, "turn.bench." + std::to_string(++round));
        const auto first = follow(w, turn);
        const auto end = Clock::now();
        first_total += std::chrono::duration<double>(first - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["first_event_s"] = first_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PhoneTurn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ToolDirect(benchmark::State& state) {
    World& w = world();
    const std::string orientation = runtime_agents::runner::orientation("Claude", "desk", std::nullopt, "Claude");
    const auto args = velmarr::cli_runtime::paired_agent_turn_args_with(
        std::nullopt, runtime_agents::guidance::system_prompt(orientation, 1800s), false);
    const std::string prompt = runtime_agents::runner::turn_prompt_text(PROMPT);
    const fs::path folder = w.workspace->dir.path() / "home" / "TALIX OS";
    fs::create_directories(folder);
    double first_total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        process::Command command(w.claude);
        command.args(args).current_dir(folder.string());
        command.set_stdin(process::Stdio::pipe()).set_stdout(process::Stdio::pipe()).set_stderr(process::Stdio::null());
        auto child = must(command.spawn(), "spawn");
        UniqueFd in = child.take_stdin();
        UniqueFd out = child.take_stdout();
        (void)::write(in.get(), prompt.data(), prompt.size());
        in.reset();
        runtime_agents::runner::FdLineReader reader(out.get(), 8192);
        std::optional<Clock::time_point> first;
        while (auto line = reader.read_line(runtime_agents::runner::STDOUT_LINE_LIMIT))
            if (!first) first = Clock::now();
        (void)must(child.wait(), "wait");
        const auto end = Clock::now();
        first_total += std::chrono::duration<double>(first.value_or(end) - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["first_event_s"] = first_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ToolDirect)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EightPhonesPolling(benchmark::State& state) {
    World& w = world();
    int round = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string turn = submit(w, "turn.eight." + std::to_string(++round));
        std::vector<std::thread> phones;
        for (int i = 0; i < 8; ++i) phones.emplace_back([&] { (void)follow(w, turn); });
        for (auto& phone : phones) phone.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_EightPhonesPolling)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
