// The runner of the `tailscale` program against the scripted stand-in on
// PATH: captured output and exit status, a missing program, the deadline
// (with nothing of the child's group left afterwards) and the output cap.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "ondova/transport/tailscale_runner.h"
#include "support/scoped_env.h"
#include "support/tailscale_standin.h"
#include "support/file_text.h"

namespace talix::ondova::transport {
namespace tailscale_runner_test {

// Gone, or a zombie waiting for a parent that is not us.
bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text = ::talix::test::stream_text(stat);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(TailscaleRunner, CapturesOutputAndExitStatus) {
    auto standin = test::TailscaleStandin::install();
    ASSERT_TRUE(standin) << standin.error();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* command;
        const char* output;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"status", tailscale_status_arguments(), "status", "{\"BackendState\":\"Running\"}", 0},
        {"status failing", tailscale_status_arguments(), "status", "", 1},
        {"serve status", tailscale_serve_status_arguments(), "serve-status", "No serve config\n", 0},
        {"setup refused", tailscale_serve_setup_arguments(1456), "serve-setup", "denied\n", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (*standin)->set_output(c.command, c.output);
        (*standin)->set_exit(c.command, c.exit_code);
        auto output = run_tailscale_command(c.arguments);
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->stdout_bytes, c.output);
        EXPECT_EQ(reported_exit_code(output->status), c.exit_code);
        EXPECT_FALSE(output->oversized);
    }
    EXPECT_EQ((*standin)->calls(), (std::vector<std::string>{"status --json", "status --json",
                                                             "serve status --json", "serve --bg --yes 1456"}));
    // The stand-in refuses any other command line on standard error.
    auto other = run_tailscale_command({"up"});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(reported_exit_code(other->status), 64);
    EXPECT_EQ(other->stderr_bytes, "tailscale: unknown command\n");
}

TEST(TailscaleRunner, MissingProgramIsAnError) {
    auto folder = test::TempDir::create();
    ASSERT_TRUE(folder) << folder.error();
    test::ScopedEnv env;
    env.set("PATH", folder->path().string());
    auto output = run_tailscale_command(tailscale_status_arguments());
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), "No such file or directory");
}

TEST(TailscaleRunner, HangingProgramIsKilledWithItsGroupAtTheDeadline) {
    auto standin = test::TailscaleStandin::install();
    ASSERT_TRUE(standin) << standin.error();
    (*standin)->set_mode("status", "hang");
    const auto started = std::chrono::steady_clock::now();
    auto output = run_tailscale_command(tailscale_status_arguments());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), TAILSCALE_DEADLINE_ERROR);
    // Not a timing assertion: the call must not return before the deadline.
    EXPECT_GE(took, TAILSCALE_DEADLINE);
    const std::vector<int> pids = (*standin)->hanging_pids("status");
    ASSERT_EQ(pids.size(), 2u);
    for (int pid : pids) {
        SCOPED_TRACE(pid);
        // The partner may take a moment to be reaped by whoever inherits it.
        for (int i = 0; i < 200 && !process_gone(pid); ++i) ::usleep(10'000);
        EXPECT_TRUE(process_gone(pid));
    }
}

TEST(TailscaleRunner, OutputPastTheCapKillsTheProgramAndIsMarked) {
    auto standin = test::TailscaleStandin::install();
    ASSERT_TRUE(standin) << standin.error();
    (*standin)->set_mode("serve-status", "flood");
    auto output = run_tailscale_command(tailscale_serve_status_arguments());
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->oversized);
    EXPECT_EQ(reported_exit_code(output->status), -1);
    EXPECT_TRUE(output->stdout_bytes.empty());
}

}  // namespace tailscale_runner_test
}  // namespace talix::ondova::transport
