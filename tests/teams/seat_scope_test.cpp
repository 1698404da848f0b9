// A seat's tool through the scope program (talix-seat-scope), with real
// children: what the tool's commands move out of its process group with
// `setsid`, `nohup` or a double fork, and what ignores SIGTERM, is gone once
// the seat's run returns, whether the tool ended on its own or the seat
// stopped it; the tool's output, input and exit status pass through as
// before.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "process/proc_stat.h"
#include "process/scope.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "teams/seat_process.h"

namespace talix::teams {
namespace seat_scope_test {

namespace fs = std::filesystem;

// Gone, or a zombie nobody here reaps.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

class SeatScope : public ::testing::Test {
protected:
    void SetUp() override {
        process::set_scope_program(talix::test::in_build_tree("lib/talix-os/talix-seat-scope"));
        ASSERT_TRUE(process::scope_program()) << "the scope program is not built";
        auto dir = talix::test::TempDir::create("teams-seat-scope");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }
    void TearDown() override {
        // Nothing a failed case left may outlive the test program.
        for (const pid_t pid : m_started)
            if (pid > 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
    }

    // A shell line that starts `grandchild` (a sh -c script) the way
    // `launch` says, writing its pid to `pid_file` first, and waits until
    // the file is there. `detached`: from a subshell that ends at once (a
    // double fork), so the grandchild's parent is gone.
    static std::string starting(const std::string& launch, const std::string& grandchild, const fs::path& pid_file,
                                bool detached = false) {
        const std::string file = pid_file.string();
        std::string start = launch + " sh -c 'echo $$ > " + file + ".tmp; mv " + file + ".tmp " + file + "; " +
                            grandchild + "' </dev/null >/dev/null 2>&1 &";
        if (detached) start = "( " + start + " );";
        return start + " while [ ! -s " + file + " ]; do sleep 0.01; done; ";
    }

    std::optional<talix::test::TempDir> m_dir;
    std::vector<pid_t> m_started;
};

// Regression: a grandchild the tool's command moved into a session of its
// own kept running after the seat read "done", since the group stop could
// not reach it.
TEST_F(SeatScope, WhatTheToolStartedIsGoneWhenItsRunReturns) {
    struct Case {
        const char* name;
        std::string launch;      // how the tool's command starts the grandchild
        std::string grandchild;  // what the grandchild does
        bool detached;           // started from a subshell that ends at once
        std::string tool_end;    // how the tool itself ends
        process::ExitStatus status;
    };
    const Case cases[] = {
        {"setsid, tool exits 0", "setsid", "exec sleep 300", false, "echo snapshot; exit 0",
         process::ExitStatus::exited(0)},
        {"nohup, tool exits 3", "nohup", "exec sleep 300", false, "echo snapshot; exit 3",
         process::ExitStatus::exited(3)},
        {"double fork into its own session", "setsid", "exec sleep 300", true, "echo snapshot; exit 0",
         process::ExitStatus::exited(0)},
        {"setsid, ignores SIGTERM", "setsid", "trap \"\" TERM; while :; do sleep 0.05; done", false,
         "echo snapshot; exit 0", process::ExitStatus::exited(0)},
        {"setsid, tool killed by a signal", "setsid", "exec sleep 300", false, "echo snapshot; kill -KILL $$",
         process::ExitStatus::signaled(SIGKILL)},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pid_file = m_dir->path() / ("grandchild-" + std::to_string(index++) + ".pid");
        process::Command tool("/bin/sh");
        tool.args({"-c", starting(c.launch, c.grandchild, pid_file, c.detached) + c.tool_end});
        auto ran = run_seat_process(tool, std::chrono::milliseconds(300));
        ASSERT_TRUE(ran) << ran.error();
        const pid_t grandchild = read_pid(pid_file);
        m_started.push_back(grandchild);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(process_gone(grandchild)) << grandchild << " still runs";
        EXPECT_EQ(ran->status, c.status) << ran->status.describe();
        EXPECT_EQ(ran->stdout_bytes, "snapshot\n");
    }
}

// The seat stops a tool that is still running (here: the start could not be
// recorded): the scope asked to end stops what the tool moved away too.
// Regression: on a busy machine the scope had not finished its stop when
// the seat killed it, and what had moved away ran on under init; a scope
// that cannot finish at all (stopped here) must not leave it either.
TEST_F(SeatScope, StoppingARunningToolStopsWhatItMovedAway) {
    struct Case {
        const char* name;
        bool freeze_scope;  // the scope stopped before it can act, as a very busy machine would
    };
    const Case cases[] = {{"the scope stops it", false}, {"the scope cannot finish", true}};
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pid_file = m_dir->path() / ("stopped-grandchild-" + std::to_string(index++) + ".pid");
        process::Command tool("/bin/sh");
        tool.args({"-c", starting("setsid", "trap \"\" TERM; while :; do sleep 0.05; done", pid_file) +
                             "trap '' TERM; while :; do sleep 0.05; done"});
        const SeatStarted refuse = [&](pid_t scope) -> Result<void> {
            for (int i = 0; i < 3000 && read_pid(pid_file) <= 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (c.freeze_scope) ::kill(scope, SIGSTOP);
            return fail("the seat's record could not be written");
        };
        auto ran = run_seat_process(tool, std::chrono::milliseconds(400), refuse);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), "the seat's record could not be written");
        const pid_t grandchild = read_pid(pid_file);
        m_started.push_back(grandchild);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(process_gone(grandchild)) << grandchild << " still runs";
    }
}

// A group stop reaches the scope and its tool at once, and the tool ends on
// it while the scope wakes: the scope ends as its tool did. Regression: a
// tool that ended between the scope's reaping and its look for what was
// still alive below it lost its status, and the run read as killed (most
// attempts on an idle machine, fewer on a loaded one, so a few are made).
TEST_F(SeatScope, AToolEndedByAGroupStopKeepsItsStatus) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        auto scoped = process::in_scope(process::Command("/bin/sleep").arg("600"), std::chrono::milliseconds(300));
        ASSERT_TRUE(scoped) << scoped.error();
        ASSERT_TRUE(scoped->scoped);
        auto child = scoped->command.spawn();
        ASSERT_TRUE(child) << child.error();
        // The tool runs below the scope, which now waits for it.
        for (int i = 0; i < 6000 && process::live_descendants(child->pid()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(process::live_descendants(child->pid()).empty()) << "the tool never started";
        ASSERT_TRUE(child->signal_group(SIGTERM));
        auto status = child->wait();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, process::ExitStatus::signaled(SIGTERM)) << status->describe();
    }
}

TEST_F(SeatScope, InputOutputAndStartFailuresPassThrough) {
    // The prompt on standard input reaches the tool; its standard error is
    // searched as before.
    process::Command echo("/bin/sh");
    echo.args({"-c", "cat; echo 'authentication failed' >&2"});
    auto ran = run_seat_process(echo, std::string("the seat prompt\n"), std::chrono::milliseconds(300));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->stdout_bytes, "the seat prompt\n");
    EXPECT_TRUE(ran->stderr_mentions_auth);
    EXPECT_TRUE(ran->status.success());

    // A tool that is not there fails the start with the system's words, as
    // it did when the tool was started directly.
    auto missing = run_seat_process(process::Command("talix-no-such-seat-tool"), std::chrono::milliseconds(300));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace seat_scope_test
}  // namespace talix::teams
