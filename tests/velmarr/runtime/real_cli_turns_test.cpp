// Turn after turn in one thread with the real, pinned Claude Code and Codex,
// offline against loopback stand-ins of their model services: three turns
// in a row, a steered turn and the queued message after it, and a restart
// between the second and third turn all complete. Both tools run without
// keeping session files, so a later turn that handed back the first turn's
// session id failed ("No conversation found with session ID", "no rollout
// found for thread id"); every launch's arguments are checked for it. And a
// crash of the program while the tool runs a Bash command leaves nothing of
// the tool behind after the next start.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "velmarr/restart.h"
#include "support/model_api_standins.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/submission.h"
#include "velmarr/turn.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif
#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::velmarr {
namespace real_cli_turns_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Cli { Claude, Codex };

std::string cli_name(const ::testing::TestParamInfo<Cli>& info) {
    return info.param == Cli::Claude ? "ClaudeCode" : "Codex";
}

class RealCliTurns : public test::RuntimeFolder, public ::testing::WithParamInterface<Cli> {
protected:
    void SetUp() override {
        const bool claude = GetParam() == Cli::Claude;
        const fs::path tool = claude ? fs::path(TALIX_CLAUDE_CLI) / "claude"
                                     : fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
        if (std::string_view(claude ? TALIX_CLAUDE_CLI : TALIX_CODEX_CLI).empty() || !fs::exists(tool)) {
            GTEST_SKIP() << "the pinned tool is not installed at '" << tool.string() << "'; run scripts/setup";
        }
        RuntimeFolder::SetUp();
        auto server = talix::test::HttpServer::start_http(claude ? talix::test::messages_api(m_script)
                                                                 : talix::test::responses_api(m_script));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_project = m_dir->path() / "project";
        fs::create_directories(m_project);
        fs::create_directories(m_dir->path() / "home");
        // The wrapper notes every launch's arguments, one line each, and the
        // group it leads (its pid) before it becomes the tool.
        const fs::path wrapper = m_dir->path() / "tool";
        write_file(wrapper, "#!/bin/sh\necho \"$*\" >> '" + launches_file().string() + "'\necho $$ > '" +
                                (m_dir->path() / "leader").string() + "'\nexec " +
                                (claude ? std::string() : std::string("node ")) + "'" + tool.string() +
                                "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        m_env.set("HOME", (m_dir->path() / "home").string());
        talix::test::dead_proxies(m_env);
        m_env.unset("TALIX_VELMARR_NATIVE_THREAD_CONTINUITY");
        if (claude) {
            talix::test::offline_claude(m_env, wrapper, m_server->url(""));
        } else {
            const fs::path codex_home = m_dir->path() / "codex-home";
            write_file(codex_home / "config.toml",
                       "model_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\n"
                       "base_url = \"" +
                           m_server->url("/v1") + "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n");
            m_env.set("TALIX_VELMARR_CODEX_BIN", wrapper.string());
            m_env.set("CODEX_HOME", codex_home.string());
            m_env.set("OPENAI_API_KEY", "sk-offline-test-key");
        }
    }
    void TearDown() override {
        m_script->holding.store(false);
        if (m_server) m_server->stop();
    }

    fs::path launches_file() const { return m_dir->path() / "launches"; }

    std::shared_ptr<VelmarrRuntime> start_thread() {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        const bool claude = GetParam() == Cli::Claude;
        record.session.runtime = claude ? "claude-code" : "codex";
        record.session.model_id = claude ? "claude-fable-5" : "gpt-5.6-ziz";
        record.session.project_path = m_project.string();
        store.sessions = {{"s-1", record}};
        write_store(store);
        return start();
    }

    template <class F>
    bool eventually(F&& done, std::chrono::seconds limit = 180s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::string send(VelmarrRuntime& runtime, const std::string& text, std::string_view disposition = "queue") {
        auto sent = submit_turn(runtime, "acct-1", "s-1", text, {}, disposition, new_uuid());
        EXPECT_TRUE(sent) << sent.error();
        return sent ? sent->status : sent.error();
    }

    // Until nothing runs and nothing waits in the queue.
    bool settled(VelmarrRuntime& runtime) {
        return eventually([&] {
            const auto record = snapshot(runtime);
            return record.session.status != "working" && record.pending_turns.empty() &&
                   record.inflight_queued_batch.empty() && runtime.active_run_sessions().value().empty();
        });
    }

    static std::vector<std::string> outcomes(const SessionRecord& record) {
        std::vector<std::string> out;
        for (const auto& event : record.events)
            if (event.value("kind", std::string()) == "turn_done") out.push_back(event.value("outcome", std::string()));
        return out;
    }
    static std::size_t answers(const SessionRecord& record) {
        std::size_t count = 0;
        for (const auto& event : record.events)
            if (event.value("kind", std::string()) == "assistant_text" &&
                event.value("text", std::string()) == std::string(talix::test::REPLY_HEAD) + talix::test::REPLY_TAIL &&
                !event.value("streaming", false))
                ++count;
        return count;
    }

    bool service_saw(const std::string& text) {
        for (const auto& request : m_server->requests())
            if (request.body.find(text) != std::string::npos) return true;
        return false;
    }

    // Every launch so far began a thread of its own.
    void expect_no_resumed_thread() {
        const std::string launches = read_file(launches_file()).value_or("");
        EXPECT_FALSE(launches.empty());
        EXPECT_EQ(launches.find("--resume"), std::string::npos) << launches;
        EXPECT_EQ(launches.find("exec resume"), std::string::npos) << launches;
    }

    // Drops the runtime once its last worker has let it go.
    void stop_runtime(std::shared_ptr<VelmarrRuntime>& runtime) {
        ASSERT_TRUE(eventually([&] { return runtime.use_count() == 1; }, 30s)) << "a worker still holds the runtime";
        runtime.reset();
    }

    std::shared_ptr<talix::test::ModelApiScript> m_script = std::make_shared<talix::test::ModelApiScript>();
    std::unique_ptr<talix::test::HttpServer> m_server;
    fs::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_P(RealCliTurns, ThreeTurnsInARowEachComplete) {
    auto runtime = start_thread();
    ASSERT_TRUE(runtime);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        const std::string text = "message number " + std::to_string(i);
        ASSERT_EQ(send(*runtime, text), "started");
        ASSERT_TRUE(settled(*runtime)) << "the turn never ended";
        const auto record = snapshot(*runtime);
        ASSERT_EQ(record.session.status, "idle") << record.session.last_line.value_or("");
        EXPECT_EQ(record.session.last_line, "Turn complete");
        EXPECT_EQ(outcomes(record), std::vector<std::string>(i, "ok"));
        EXPECT_EQ(answers(record), static_cast<std::size_t>(i));
        EXPECT_TRUE(service_saw(text));
    }
    expect_no_resumed_thread();
    const auto stored_record = stored().sessions.at("s-1");
    EXPECT_EQ(stored_record.session.last_line, "Turn complete");
    EXPECT_EQ(outcomes(stored_record), std::vector<std::string>(3, "ok"));
}

TEST_P(RealCliTurns, ASteeredTurnAndTheQueuedMessageAfterItComplete) {
    auto runtime = start_thread();
    ASSERT_TRUE(runtime);
    // A first turn completes, so the thread has a tool session on record.
    ASSERT_EQ(send(*runtime, "an opening message"), "started");
    ASSERT_TRUE(settled(*runtime));
    ASSERT_EQ(snapshot(*runtime).session.last_line, "Turn complete");

    // The second turn's reply is held while a message queues behind it and
    // a third one steers in its place.
    ASSERT_EQ(send(*runtime, std::string("a long task ") + talix::test::HOLD_MARKER), "started");
    ASSERT_TRUE(eventually([&] { return m_script->held_requests.load() > 0; })) << "the tool never asked";
    ASSERT_EQ(send(*runtime, "the queued message"), "queued");
    ASSERT_EQ(send(*runtime, "the steering message", "steer"), "steered");
    ASSERT_TRUE(settled(*runtime)) << "the steered turn or the queued one never ended";

    const auto record = snapshot(*runtime);
    EXPECT_EQ(record.session.status, "idle") << record.session.last_line.value_or("");
    EXPECT_EQ(record.session.last_line, "Turn complete");
    const auto done = outcomes(record);
    ASSERT_GE(done.size(), 3u);
    // The opening turn, then the steered and the queued one, all answered.
    EXPECT_EQ(done.front(), "ok");
    EXPECT_EQ(done[done.size() - 2], "ok");
    EXPECT_EQ(done.back(), "ok");
    EXPECT_EQ(answers(record), 3u);
    EXPECT_TRUE(service_saw("the steering message"));
    EXPECT_TRUE(service_saw("the queued message"));
    expect_no_resumed_thread();
}

TEST_P(RealCliTurns, ARestartBetweenTheSecondAndThirdTurnKeepsTheThreadWorking) {
    auto runtime = start_thread();
    ASSERT_TRUE(runtime);
    for (const char* text : {"first message", "second message"}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(send(*runtime, text), "started");
        ASSERT_TRUE(settled(*runtime));
        EXPECT_EQ(snapshot(*runtime).session.last_line, "Turn complete");
    }
    stop_runtime(runtime);

    runtime = start();
    ASSERT_TRUE(runtime);
    ASSERT_EQ(send(*runtime, "third message"), "started");
    ASSERT_TRUE(settled(*runtime));
    const auto record = snapshot(*runtime);
    EXPECT_EQ(record.session.status, "idle") << record.session.last_line.value_or("");
    EXPECT_EQ(record.session.last_line, "Turn complete");
    EXPECT_EQ(outcomes(record), std::vector<std::string>(3, "ok"));
    EXPECT_TRUE(service_saw("third message"));
    expect_no_resumed_thread();
}

INSTANTIATE_TEST_SUITE_P(BothTools, RealCliTurns, ::testing::Values(Cli::Claude, Cli::Codex), cli_name);

// The program killed outright while Claude Code runs a Bash tool command:
// the tool keeps running with its command in a session of its own, and the
// next start stops all of it, the command included.
using RealCliCrash = RealCliTurns;

TEST_P(RealCliCrash, AKilledProgramLeavesNoProcessOfTheToolsTreeAfterTheRestart) {
    // Not a bare sleep, which the tool refuses to run.
    m_script->bash_command = "echo waiting; sleep 3217; echo done";
    VelmarrStore store = VelmarrStore::fresh();
    auto record = session("s-1", "acct-1", "idle");
    record.session.runtime = "claude-code";
    record.session.model_id = "claude-fable-5";
    record.session.project_path = m_project.string();
    auto queued = turn("r-1");
    queued.text = std::string("please wait a while ") + talix::test::BASH_MARKER;
    record.pending_turns = {queued};
    record.session.queued_count = 1;
    store.sessions = {{"s-1", record}};
    write_store(store);

    talix::test::SpawnOptions helper;
    helper.argv = {talix::test::in_build_tree(TALIX_VELMARR_RUNTIME_CRASH_HELPER), m_root.string(), "turn"};
    auto program = talix::test::ChildProcess::spawn(helper);
    ASSERT_TRUE(program) << program.error();

    // The tool's tree once its Bash command runs: every group and session
    // of it, the command's own among them.
    pid_t leader = 0;
    std::set<pid_t> groups;
    std::set<pid_t> sessions;
    bool command_in_own_session = false;
    ASSERT_TRUE(eventually([&] {
        leader = std::stoi(read_file(m_dir->path() / "leader").value_or("0"));
        if (leader <= 0) return false;
        const auto tree = test::descendants_of(leader);
        for (const auto& p : tree) {
            if (p.name != "sleep") continue;
            groups = {leader};
            sessions.clear();
            for (const auto& q : tree) {
                groups.insert(q.group);
                sessions.insert(q.session);
            }
            command_in_own_session = p.session == p.pid || p.session != ::getsid(leader);
            return true;
        }
        return false;
    })) << "the tool never ran its Bash command (requests: " << m_server->request_count()
        << ", tool calls: " << m_script->tool_calls.load() << ")";
    EXPECT_TRUE(command_in_own_session) << "the command shares the tool's session";
    // The program's own session is not the tool's to answer for.
    sessions.erase(::getsid(leader));

    ::kill(program->pid(), SIGKILL);
    ASSERT_TRUE(program->wait_exit(30s));
    EXPECT_FALSE(test::process_gone(leader)) << "the tool did not outlive the program";

    ASSERT_TRUE(start());
    std::vector<std::string> left;
    for (const auto& p : test::all_process_ids()) {
        if (groups.contains(p.group) || sessions.contains(p.session) || p.pid == leader)
            left.push_back(std::to_string(p.pid) + " " + p.name);
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    const auto repaired = stored().sessions.at("s-1");
    EXPECT_EQ(repaired.session.status, "idle");
    EXPECT_EQ(repaired.session.last_line, "Interrupted when TALIX OS restarted");
    EXPECT_EQ(repaired.pending_turns.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ClaudeCode, RealCliCrash, ::testing::Values(Cli::Claude), cli_name);

}  // namespace real_cli_turns_test
}  // namespace talix::velmarr
