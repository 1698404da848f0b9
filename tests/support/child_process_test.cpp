// ChildProcess and run_command: children must never outlive their fixture.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <thread>

namespace talix::test {
namespace child_process_test {

using namespace std::chrono_literals;

// True while `pid` is a live process (a zombie waiting to be reaped by
// someone else counts as gone).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ChildProcess, StopEndsEveryDescendant) {
    struct Case {
        const char* name;
        const char* script;
    };
    // The second row leaves the group the way sshd's session children do.
    const Case cases[] = {
        {"grandchild in the same group", "sleep 1000 & echo $!; wait"},
        {"grandchild in its own session", "setsid sleep 1000 & echo $!; wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = Pipe::create();
        ASSERT_TRUE(out.has_value());
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", c.script};
        options.stdout_fd = out->write;
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child.has_value()) << child.error();
        out->close_write();
        EXPECT_EQ(::getpgid(child->pid()), child->pid());

        ASSERT_TRUE(wait_readable(out->read, 20s, "the grandchild's pid").has_value());
        char buffer[32] = {};
        ssize_t n = ::read(out->read, buffer, sizeof buffer - 1);
        ASSERT_GT(n, 0);
        pid_t grandchild = 0;
        std::from_chars(buffer, buffer + n, grandchild);
        ASSERT_GT(grandchild, 0);
        ASSERT_TRUE(alive(grandchild));

        child->stop();
        EXPECT_FALSE(child->running());
        ASSERT_TRUE(child->exit_status().has_value());
        EXPECT_TRUE(gone_within(grandchild, 20s)) << "pid " << grandchild << " survived";
    }
}

TEST(ChildProcess, ReportsExitStatusOfLeader) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "exit 7"};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    auto status = child->wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << status.error();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
    EXPECT_EQ(describe_wait_status(*status), "exited with code 7");
}

TEST(RunCommand, CollectsOutputExitCodeAndInput) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
        int exit_code;
        std::string output;
    };
    const Case cases[] = {
        {"stdout and stderr, exit code", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\nerr\n"},
        {"stdin reaches the command", {"cat"}, "fed through stdin", 0, "fed through stdin"},
        {"no stdin gives end of file", {"cat"}, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_command(c.argv, 20s, std::nullopt, c.input);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->output, c.output);
    }
}

TEST(RunCommand, FailsOnMissingProgramTimeoutAndNonZeroExit) {
    auto missing = run_command({"/nonexistent/talix-no-such-program"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("could not start"), std::string::npos) << missing.error();

    auto slow = run_command({"sleep", "1000"}, 200ms);
    ASSERT_FALSE(slow.has_value());
    EXPECT_NE(slow.error().find("did not finish"), std::string::npos) << slow.error();

    auto checked = run_checked({"/bin/sh", "-c", "echo why; exit 2"});
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find("exit code 2"), std::string::npos) << checked.error();
    EXPECT_NE(checked.error().find("why"), std::string::npos) << checked.error();
}

TEST(RunCommand, EnvironmentIsTheOneGiven) {
    auto result = run_command({"/bin/sh", "-c", "echo \"$TALIX_PROBE\""}, 20s,
                              std::vector<std::string>{"PATH=/usr/bin:/bin", "TALIX_PROBE=given"});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->output, "given\n");
}

}  // namespace child_process_test
}  // namespace talix::test
