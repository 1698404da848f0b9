// The SSH runner against a real loopback sshd (reached through the fixture's
// `ssh` wrapper put first on PATH), and the local `sh -lc` runner.
#include "machines/ssh.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace talix::machines {
namespace runner_test {

using namespace std::string_literals;

const std::string TARGET(test::SshServer::HOST_ALIAS);

class SshRunner : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto server = test::SshServer::start();
        ASSERT_TRUE(server.has_value()) << server.error();
        s_server = std::move(*server).release();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(s_server, nullptr);
        m_env.set("PATH", s_server->path_with_wrapper());
        auto dir = test::TempDir::create("talix-ssh-runner");
        ASSERT_TRUE(dir.has_value()) << dir.error();
        m_dir.emplace(std::move(*dir));
    }

    std::string write(std::string_view name, std::string_view bytes) {
        auto path = m_dir->write_file(name, bytes);
        EXPECT_TRUE(path.has_value()) << path.error();
        return path ? path->string() : std::string();
    }

    static test::SshServer* s_server;
    test::ScopedEnv m_env;
    std::optional<test::TempDir> m_dir;
};

test::SshServer* SshRunner::s_server = nullptr;

TEST_F(SshRunner, RawKeepsFileContentAndPlainTrims) {
    const std::string cat = "cat -- " + sh_quote(write("a.txt", "a\n\n"));

    auto raw = ssh_command_raw(TARGET, cat);
    ASSERT_TRUE(raw.has_value()) << raw.error();
    EXPECT_TRUE(raw->success) << raw->stderr_text;
    EXPECT_EQ(raw->stdout_text, "a\n\n");

    auto plain = ssh_command(TARGET, cat);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_TRUE(plain->success) << plain->stderr_text;
    EXPECT_EQ(plain->stdout_text, "a");
    EXPECT_EQ(plain->stderr_text, "");
}

TEST_F(SshRunner, InvalidUtf8BecomesReplacementCharacter) {
    const std::string path = write("bad.bin", "ok \xff\xfe end\n");
    auto out = ssh_command_raw(TARGET, "cat -- " + sh_quote(path) + "; printf 'err \\377\\n' >&2");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->stdout_text, "ok \uFFFD\uFFFD end\n");
    EXPECT_EQ(out->stderr_text, "err \uFFFD");
}

TEST_F(SshRunner, StdinIsWrittenWholeAndClosed) {
    struct Case {
        const char* name;
        std::string file;
        std::string input;
    };
    const Case cases[] = {
        {"path with spaces and quotes", "it's a \"note\" file.md", "line 'one'\n\0\xff two"s},
        {"empty input creates an empty file", "empty file.md", ""},
        // Larger than a pipe and ssh's channel window: input and output flow
        // at once and the end of file still arrives.
        {"several megabytes", "big.bin", std::string(3 * 1024 * 1024 + 7, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = m_dir->path() / c.file;
        auto out = ssh_command_with_stdin(TARGET, "cat > " + sh_quote(path.string()) + " && echo done", c.input);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_TRUE(out->success) << out->stderr_text;
        EXPECT_EQ(out->stdout_text, "done");
        auto written = test::read_text_file(path);
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(*written, c.input);
    }
}

TEST_F(SshRunner, FailingRemoteCommandIsNotAnError) {
    auto out = ssh_command(TARGET, "echo partial; echo '  nope: it failed  ' >&2; exit 7");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_FALSE(out->success);
    EXPECT_EQ(out->stdout_text, "partial");
    EXPECT_EQ(out->stderr_text, "nope: it failed");

    auto missing = ssh_command(TARGET, "cat -- " + sh_quote(m_dir->file("missing.md")));
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->success);
    EXPECT_NE(missing->stderr_text.find("No such file or directory"), std::string::npos) << missing->stderr_text;

    auto signalled = ssh_command(TARGET, "kill -KILL $$");
    ASSERT_TRUE(signalled.has_value()) << signalled.error();
    EXPECT_FALSE(signalled->success);
}

TEST_F(SshRunner, UnreachableHostIsAFailedRunNotAnError) {
    auto port = test::free_loopback_port();
    ASSERT_TRUE(port.has_value()) << port.error();
    auto target = validate_ssh_target("ssh://127.0.0.1:" + std::to_string(*port));
    ASSERT_TRUE(target.has_value()) << target.error();

    auto out = ssh_command(*target, "true");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_FALSE(out->success);
    EXPECT_NE(out->stderr_text.find("Connection refused"), std::string::npos) << out->stderr_text;
    EXPECT_EQ(classify_ssh_failure(out->stderr_text), "host unreachable");

    // ssh gives up before reading any input, so the part that does not fit
    // in the pipe meets a closed reader: an error of the write, and this
    // process lives on (no SIGPIPE).
    auto fed = ssh_command_with_stdin(*target, "cat > /dev/null", std::string(1024 * 1024, 'x'));
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error(), "Unable to write stdin for ssh " + *target + ": Broken pipe");
}

// Neither the target nor the remote command can ever be read by ssh as an
// option, even when a caller skipped the target check.
TEST_F(SshRunner, TargetAndCommandAreNeverOptions) {
    const std::string marker = m_dir->file("proxy-ran");
    auto hostile_target = ssh_command("-oProxyCommand=touch " + marker, "true");
    ASSERT_TRUE(hostile_target.has_value()) << hostile_target.error();
    EXPECT_FALSE(hostile_target->success);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // Read as an option, "-V" would print ssh's version and succeed.
    auto hostile_command = ssh_command(TARGET, "-V");
    ASSERT_TRUE(hostile_command.has_value()) << hostile_command.error();
    EXPECT_FALSE(hostile_command->success);
    EXPECT_EQ(hostile_command->stderr_text.find("OpenSSH"), std::string::npos) << hostile_command->stderr_text;
}

TEST_F(SshRunner, MissingSshIsAnError) {
    m_env.set("PATH", m_dir->path().string());
    auto out = ssh_command(TARGET, "true");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "Unable to run ssh for " + TARGET + ": No such file or directory");
}

// Processes still running (a zombie has an empty command line) whose command
// line holds `needle`.
std::vector<std::string> running_with(const std::string& needle) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read (which then
        // fails with ESRCH): it reads as an empty command line.
        const std::string cmdline = test::read_text_file(entry.path() / "cmdline").value_or("");
        if (cmdline.find(needle) != std::string::npos) found.push_back(name);
    }
    return found;
}

// The processes of `needle` once they have gone, or those still there after
// a few seconds. A signalled process leaves /proc a moment after the signal
// is sent, and later still on a loaded machine.
std::vector<std::string> still_running_after_stop(const std::string& needle) {
    std::vector<std::string> found = running_with(needle);
    for (int i = 0; i < 250 && !found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = running_with(needle);
    }
    return found;
}

// A stand-in `ssh` that never finishes: it records its arguments, starts a
// sleeping child in its process group and waits; with `ignore_term` both
// ignore SIGTERM, so only the SIGKILL after the grace period ends them.
TEST(SshDeadline, AHangingSshIsStoppedWithTheDeadlineSentenceAndLeavesNothingRunning) {
    auto dir = test::TempDir::create("talix-ssh-hang");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    test::ScopedEnv env;
    env.set("PATH", dir->file("bin") + ":/usr/bin:/bin");
    const ScopedSshDeadlines deadlines({.run = std::chrono::milliseconds(1000), .grace = std::chrono::milliseconds(300)});

    using Runner = std::function<Result<CommandOutput>()>;
    const struct {
        const char* name;
        bool ignore_term;
        Runner run;
    } cases[] = {
        {"plain, ends on SIGTERM", false, [] { return ssh_command(TARGET, "cat -- 'soul.md'"); }},
        {"raw, ignores SIGTERM", true, [] { return ssh_command_raw(TARGET, "cat -- 'soul.md'"); }},
        // The input does not fit in the pipe and is never read.
        {"with stdin, ignores SIGTERM", true,
         [] { return ssh_command_with_stdin(TARGET, "cat > 'soul.md'", std::string(1024 * 1024, 'x')); }},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        // The sleeping child's command line: "sleep", NUL, its unique argument.
        const std::string sleeper = std::string("sleep") + '\0' + "8642" + std::to_string(row);
        const std::string args_file = dir->file("args-" + std::to_string(row));
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file + "'\n";
        if (c.ignore_term) script += "trap '' TERM\n";
        script += "sleep 8642" + std::to_string(row) + " &\nwait\n";
        ASSERT_TRUE(dir->write_file("bin/ssh", script, 0700).has_value());

        auto out = c.run();
        ASSERT_FALSE(out.has_value()) << "a hanging ssh came back as output";
        EXPECT_EQ(out.error(),
                  "Unable to collect ssh output for " + TARGET + ": ssh did not finish within 1 second and was stopped.");
        EXPECT_EQ(out.error(), ssh_deadline_sentence(TARGET, std::chrono::milliseconds(1000)));
        // The stand-in and its child were stopped with their group and reaped.
        EXPECT_EQ(still_running_after_stop(dir->file("bin/ssh")), std::vector<std::string>{});
        EXPECT_EQ(still_running_after_stop(sleeper), std::vector<std::string>{});

        // ssh was given its connection time-out.
        auto args = test::read_text_file(args_file);
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(*args, "-o\nBatchMode=yes\n-o\nConnectTimeout=8\n-o\nNumberOfPasswordPrompts=0\n-o\n"
                         "StrictHostKeyChecking=accept-new\n--\n" + TARGET + "\n" +
                         (row == 3 ? "cat > 'soul.md'" : "cat -- 'soul.md'") + "\n");
    }
}

TEST(SshDeadline, TheSeamReplacesTheDeadlinesOnlyWhileItLives) {
    EXPECT_EQ(current_ssh_deadlines().run, SSH_RUN_DEADLINE);
    EXPECT_EQ(current_ssh_deadlines().grace, SSH_STOP_GRACE);
    {
        const ScopedSshDeadlines shorter({.run = std::chrono::milliseconds(250), .grace = std::chrono::milliseconds(10)});
        EXPECT_EQ(current_ssh_deadlines().run, std::chrono::milliseconds(250));
        EXPECT_EQ(current_ssh_deadlines().grace, std::chrono::milliseconds(10));
    }
    EXPECT_EQ(current_ssh_deadlines().run, SSH_RUN_DEADLINE);
    EXPECT_EQ(current_ssh_deadlines().grace, SSH_STOP_GRACE);

    const struct {
        std::chrono::milliseconds run;
        const char* words;
    } sentences[] = {{SSH_RUN_DEADLINE, "60 seconds"},
                     {std::chrono::milliseconds(1000), "1 second"},
                     {std::chrono::milliseconds(250), "250 milliseconds"}};
    for (const auto& row : sentences) {
        SCOPED_TRACE(row.words);
        EXPECT_EQ(ssh_deadline_sentence("box", row.run),
                  std::string("Unable to collect ssh output for box: ssh did not finish within ") + row.words +
                      " and was stopped.");
    }
}

TEST(LocalShellCommand, RunsInTheGivenFolder) {
    auto dir = test::TempDir::create("talix-local-shell");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    const std::string folder = std::filesystem::canonical(dir->path()).string();
    ASSERT_TRUE(dir->write_file("here.txt", "x").has_value());

    auto out = local_shell_command(folder, "pwd -P; ls");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->success) << out->stderr_text;
    EXPECT_EQ(out->stdout_text, folder + "\nhere.txt");

    auto own = local_shell_command(std::nullopt, "pwd -P");
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_EQ(own->stdout_text, std::filesystem::current_path().string());

    auto failed = local_shell_command(folder, "printf ' \\377 out \\n'; echo ' bad ' >&2; exit 2");
    ASSERT_TRUE(failed.has_value()) << failed.error();
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->stdout_text, "\uFFFD out");
    EXPECT_EQ(failed->stderr_text, "bad");

    auto nowhere = local_shell_command(folder + "/missing", "true");
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error(), "Unable to run local command: No such file or directory");
}

}  // namespace runner_test
}  // namespace talix::machines
