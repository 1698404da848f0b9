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

#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/build_tree.h"
#include "support/child_process.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/real_cli_fixture.h"

namespace talix::velmarr {
namespace real_cli_turns_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Cli;
using test::cli_name;
using RealCliTurns = test::RealCliTurns;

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
    write_thread(std::string("please wait a while ") + talix::test::BASH_MARKER);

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
        // The wrapper's shell makes the file before it writes the number:
        // an empty read is "not yet".
        const std::string written = read_file(m_dir->path() / "leader").value_or("");
        leader = 0;
        std::from_chars(written.data(), written.data() + written.size(), leader);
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
