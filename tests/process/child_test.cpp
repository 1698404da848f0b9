// Command, Child and run_captured against real children.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "process/capture.h"
#include "process/command.h"
#include "test_support.h"

extern char** environ;

namespace talix::process {
namespace child_test {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::write_file;

constexpr const char* SH = "/bin/sh";
constexpr const char* PYTHON = "/usr/bin/python3";

// Every run gets a generous deadline so that a fault shows as a failed
// assertion rather than a hung test; no test depends on its length.
CaptureLimits guarded(CaptureLimits limits = {}) {
    limits.deadline = std::chrono::steady_clock::now() + 120s;
    return limits;
}

Command shell(std::string script) {
    Command command(SH);
    command.arg("-c").arg(std::move(script));
    return command;
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return line;
        line.push_back(c);
    }
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Parses `env -0` output into name -> value.
std::map<std::string, std::string> parse_env0(const std::string& text) {
    std::map<std::string, std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        std::size_t eq = entry.find('=');
        result[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        start = end + 1;
    }
    return result;
}

TEST(ChildTest, ExitStatusTellsCodesFromSignals) {
    struct Case {
        const char* script;
        ExitStatus expected;
        const char* described;
    };
    const Case cases[] = {
        {"exit 0", ExitStatus::exited(0), "exit code 0"},
        {"exit 7", ExitStatus::exited(7), "exit code 7"},
        {"exit 255", ExitStatus::exited(255), "exit code 255"},
        {"kill -TERM $$", ExitStatus::signaled(SIGTERM), "signal 15"},
        {"kill -KILL $$", ExitStatus::signaled(SIGKILL), "signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = shell(c.script).spawn();
        ASSERT_TRUE(child.has_value()) << child.error();
        auto status = child->wait();
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(*status, c.expected);
        EXPECT_EQ(status->success(), c.expected == ExitStatus::exited(0));
        EXPECT_EQ(status->code().has_value(), !status->signal().has_value());
        EXPECT_EQ(status->describe(), c.described);
        // A second wait answers from the stored status.
        EXPECT_EQ(child->wait().value(), c.expected);
    }
}

TEST(ChildTest, ChildLeadsItsOwnProcessGroupWithCleanSignalState) {
    // Block a signal in this thread; the child must not inherit the mask,
    // nor this process's ignored SIGPIPE.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);

    Command grep("/bin/grep");
    grep.args({"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    auto run = run_captured(grep, guarded());
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(run.has_value()) << run.error();
    const std::string& text = run->stdout_bytes;
    ASSERT_EQ(text.size(), 50u) << text;
    ASSERT_EQ(text.substr(0, 8), "SigBlk:\t");
    ASSERT_EQ(text.substr(25, 8), "SigIgn:\t");
    EXPECT_EQ(std::stoull(text.substr(8, 16), nullptr, 16), 0u) << "no signal may stay blocked";
    // Signals 1..31 all at their defaults, SIGPIPE included. (glibc's
    // posix_spawn leaves its two internal real-time signals ignored.)
    EXPECT_EQ(std::stoull(text.substr(33, 16), nullptr, 16) & 0x7fffffffULL, 0u);

    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN) << "spawning ignores SIGPIPE in this process";

    auto sleeper = Command("/bin/sleep").arg("1000").spawn();
    ASSERT_TRUE(sleeper.has_value()) << sleeper.error();
    EXPECT_EQ(::getpgid(sleeper->pid()), sleeper->pid());
    EXPECT_NE(::getpgid(sleeper->pid()), ::getpgrp());
    EXPECT_EQ(sleeper->kill_group().value(), ExitStatus::signaled(SIGKILL));
}

TEST(ChildTest, RunCapturedDrainsLargeStdoutAndStderrTogether) {
    // Alternating 100 KiB writes, each larger than a pipe's buffer: a reader
    // that drained one stream before the other would deadlock here.
    const char* script =
        "import sys\n"
        "o, e = sys.stdout.buffer, sys.stderr.buffer\n"
        "a = bytes(range(256)) * 400\n"
        "b = bytes(reversed(range(256))) * 400\n"
        "for _ in range(80):\n"
        "    o.write(a); o.flush(); e.write(b); e.flush()\n";
    Command python(PYTHON);
    python.args({"-c", script});
    CaptureLimits limits;
    limits.stdout_cap = limits.stderr_cap = 16 * 1024 * 1024;
    auto run = run_captured(python, guarded(limits));
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_FALSE(run->timed_out);
    EXPECT_TRUE(run->status.success()) << run->status.describe();

    std::string block_a, block_b;
    for (int i = 0; i < 256; ++i) block_a.push_back(static_cast<char>(i));
    for (int i = 255; i >= 0; --i) block_b.push_back(static_cast<char>(i));
    std::string expected_out, expected_err;
    for (int i = 0; i < 80 * 400; ++i) {
        expected_out += block_a;
        expected_err += block_b;
    }
    ASSERT_EQ(run->stdout_bytes.size(), expected_out.size());
    ASSERT_EQ(run->stderr_bytes.size(), expected_err.size());
    EXPECT_TRUE(run->stdout_bytes == expected_out);
    EXPECT_TRUE(run->stderr_bytes == expected_err);
    EXPECT_FALSE(run->stdout_truncated);
    EXPECT_FALSE(run->stderr_truncated);
}

TEST(ChildTest, CapsKeepTheFirstBytesAndTheChildRunsToTheEnd) {
    struct Case {
        const char* name;
        std::size_t produced;
        std::size_t cap;
        bool truncated;
    };
    const Case cases[] = {
        {"far over the cap", 2 * 1024 * 1024, 1000, true},
        {"exactly the cap", 1000, 1000, false},
        {"one byte over", 1001, 1000, true},
        {"cap of zero", 4096, 0, true},
        {"under the cap", 10, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both streams get the same bytes; the child then exits with 3, which
        // it only reaches when none of its writes blocked for good.
        std::string script = "import sys\n"
                             "data = (bytes(range(256)) * 9000)[:" +
                             std::to_string(c.produced) +
                             "]\n"
                             "sys.stdout.buffer.write(data); sys.stdout.flush()\n"
                             "sys.stderr.buffer.write(data); sys.stderr.flush()\n"
                             "sys.exit(3)\n";
        Command python(PYTHON);
        python.args({"-c", script});
        CaptureLimits limits;
        limits.stdout_cap = c.cap;
        limits.stderr_cap = c.cap;
        auto run = run_captured(python, guarded(limits));
        ASSERT_TRUE(run.has_value()) << run.error();
        std::string all;
        for (std::size_t i = 0; i < c.produced; ++i) all.push_back(static_cast<char>(i % 256));
        std::string expected = all.substr(0, std::min(c.cap, c.produced));
        EXPECT_TRUE(run->stdout_bytes == expected);
        EXPECT_TRUE(run->stderr_bytes == expected);
        EXPECT_EQ(run->stdout_truncated, c.truncated);
        EXPECT_EQ(run->stderr_truncated, c.truncated);
        EXPECT_EQ(run->status, ExitStatus::exited(3));
    }
}

TEST(ChildTest, StdinBytesRoundTripAndAClosedInputDoesNotKillUs) {
    std::string input;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) input.push_back(static_cast<char>((i * 7) % 256));
    CaptureLimits limits;
    limits.stdin_bytes = input;
    limits.stdout_cap = 8 * 1024 * 1024;
    auto echoed = run_captured(Command("/bin/cat"), guarded(limits));
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_TRUE(echoed->stdout_bytes == input);
    EXPECT_TRUE(echoed->stdin_complete);
    EXPECT_TRUE(echoed->status.success());

    // The child closes its input unread: the write fails with EPIPE, which
    // this process sees as an error, not as a fatal SIGPIPE.
    CaptureLimits refused;
    refused.stdin_bytes = std::string(1024 * 1024, 'x');
    auto closed = run_captured(shell("exec 0<&-; echo closed"), guarded(refused));
    ASSERT_TRUE(closed.has_value()) << closed.error();
    EXPECT_EQ(closed->stdout_bytes, "closed\n");
    EXPECT_FALSE(closed->stdin_complete);
    EXPECT_TRUE(closed->status.success());
}

TEST(ChildTest, EnvironmentEditsCarryArbitraryBytes) {
    ScopedEnvironment restore({"TALIX_INHERITED"});
    ::setenv("TALIX_INHERITED", "from-parent", 1);
    const std::string odd_value = std::string("\xff\xfe\x80 a=b\nnext", 11);
    const std::string odd_name = "TALIX_\xe9";

    struct Case {
        const char* name;
        std::function<void(Command&)> edit;
        std::map<std::string, std::optional<std::string>> expected;  // absent = must be missing
        bool exact;  // the child's environment holds exactly `expected`
    };
    const Case cases[] = {
        {"set non-UTF-8 bytes",
         [&](Command& c) { c.env("TALIX_BYTES", odd_value).env(odd_name, "\xc3\x28"); },
         {{"TALIX_BYTES", odd_value}, {odd_name, "\xc3\x28"}, {"TALIX_INHERITED", "from-parent"}},
         false},
        {"override an inherited value",
         [](Command& c) { c.env("TALIX_INHERITED", "changed"); },
         {{"TALIX_INHERITED", "changed"}},
         false},
        {"remove an inherited variable",
         [](Command& c) { c.env_remove("TALIX_INHERITED"); },
         {{"TALIX_INHERITED", std::nullopt}},
         false},
        {"clear, then set",
         [&](Command& c) { c.env("DROPPED", "1").env_clear().env("ONLY", odd_value); },
         {{"ONLY", odd_value}},
         true},
        {"clear alone", [](Command& c) { c.env_clear(); }, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command env("/usr/bin/env");
        env.arg("-0");
        c.edit(env);
        auto run = run_captured(env, guarded());
        ASSERT_TRUE(run.has_value()) << run.error();
        auto seen = parse_env0(run->stdout_bytes);
        for (const auto& [name, value] : c.expected) {
            SCOPED_TRACE(name);
            if (value) {
                ASSERT_TRUE(seen.contains(name));
                EXPECT_TRUE(seen[name] == *value);
            } else {
                EXPECT_FALSE(seen.contains(name));
            }
            EXPECT_EQ(env.child_env_value(name), value);
        }
        if (c.exact) {
            EXPECT_EQ(seen.size(), c.expected.size());
        }
        // What the command says it will pass is what the child got.
        EXPECT_EQ(parse_env0([&] {
                      std::string joined;
                      for (const auto& line : env.child_environment()) joined += line + std::string(1, '\0');
                      return joined;
                  }()),
                  seen);
    }
}

TEST(ChildTest, WorkingFolderArgv0AndStreamsAreApplied) {
    TempDir dir;
    auto pwd = run_captured(Command("/bin/pwd").arg("-P").current_dir(dir.path()), guarded());
    ASSERT_TRUE(pwd.has_value()) << pwd.error();
    EXPECT_EQ(pwd->stdout_bytes, dir.path() + "\n");

    auto cmdline = run_captured(Command("/bin/cat").arg0("custom-zero").arg("/proc/self/cmdline"), guarded());
    ASSERT_TRUE(cmdline.has_value()) << cmdline.error();
    EXPECT_EQ(cmdline->stdout_bytes, std::string("custom-zero\0/proc/self/cmdline\0", 31));

    // Standard output into a caller's file, standard error to /dev/null,
    // standard input from /dev/null (cat sees end-of-file at once).
    const std::string log_path = dir / "log.txt";
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    auto streams = shell("cat; echo out; echo err >&2")
                       .set_stdin(Stdio::null())
                       .set_stdout(Stdio::fd(log))
                       .set_stderr(Stdio::null())
                       .spawn();
    ::close(log);
    ASSERT_TRUE(streams.has_value()) << streams.error();
    EXPECT_TRUE(streams->wait().value().success());
    EXPECT_EQ(read_file(log_path), "out\n");
}

TEST(ChildTest, SpawnFailuresGiveTheOperatingSystemText) {
    TempDir dir;
    write_file(dir / "plain", "echo should not run\n", 0644);
    write_file(dir / "bin/talix-probe", "#!/bin/sh\necho found-on-child-path\n", 0755);

    struct Case {
        const char* name;
        Command command;
        const char* error;
    };
    const Case cases[] = {
        {"missing absolute path", Command("/nonexistent/talix-program"), "No such file or directory"},
        {"missing name on PATH", Command("talix-no-such-program-7d1f"), "No such file or directory"},
        {"name only on our PATH, child's PATH removed",
         Command("talix-probe").env_remove("PATH"), "No such file or directory"},
        {"file without execute bits", Command(dir / "plain"), "Permission denied"},
        {"folder", Command(dir.path()), "Permission denied"},
        {"missing working folder", Command(SH).current_dir(dir / "absent"), "No such file or directory"},
        {"NUL in an argument", Command(SH).arg(std::string("a\0b", 3)), "Invalid argument"},
        {"'=' in a variable name", Command(SH).env("A=B", "c"), "Invalid argument"},
        {"empty program", Command(""), "No such file or directory"},
    };
    ScopedEnvironment restore({"PATH"});
    ::setenv("PATH", (dir / "bin:/usr/bin:/bin").c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = c.command.spawn();
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error(), c.error);
    }

    // The search follows the child's PATH, not ours.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    auto found = run_captured(Command("talix-probe").env("PATH", dir / "bin"), guarded());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->stdout_bytes, "found-on-child-path\n");
}

TEST(ChildTest, WaitForReturnsAtTheDeadlineWhileTheChildRuns) {
    auto sleeper = Command("/bin/sleep").arg("1000").spawn();
    ASSERT_TRUE(sleeper.has_value()) << sleeper.error();
    auto early = sleeper->wait_for(std::chrono::steady_clock::now() + 20ms);
    ASSERT_TRUE(early.has_value()) << early.error();
    EXPECT_FALSE(early->has_value());
    EXPECT_FALSE(sleeper->try_wait().value().has_value());
    EXPECT_EQ(sleeper->kill_group().value(), ExitStatus::signaled(SIGKILL));
    EXPECT_EQ(sleeper->try_wait().value(), ExitStatus::signaled(SIGKILL));

    auto quick = Command("/bin/true").spawn();
    ASSERT_TRUE(quick.has_value()) << quick.error();
    auto done = quick->wait_for(std::chrono::steady_clock::now() + 120s);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, ExitStatus::exited(0));
}

// A caller's cancel stops a running child as a passed deadline would, and
// the output tells the two apart.
TEST(ChildTest, RunCapturedStopsTheChildWhenItsCancelIsSet) {
    TempDir dir;
    const std::string started = dir.path() + "/started";
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        while (!std::filesystem::exists(started)) std::this_thread::sleep_for(5ms);
        cancel.store(true);
    });
    CaptureLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + 600s;
    limits.grace = 500ms;
    limits.cancel = &cancel;
    auto run = run_captured(shell("echo begun; : > '" + started + "'; exec sleep 1000"), limits);
    canceller.join();
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->cancelled);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->status, ExitStatus::signaled(SIGTERM));
    EXPECT_EQ(run->stdout_bytes, "begun\n");

    // A flag set before the start stops the child at once, too.
    auto again = run_captured(shell("exec sleep 1000"), limits);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->cancelled);
}

TEST(ChildTest, TerminateGroupEscalatesToKill) {
    struct Case {
        const char* name;
        const char* script;
        std::chrono::milliseconds grace;
        ExitStatus expected;
    };
    const Case cases[] = {
        // Ends on SIGTERM long before the grace period is over.
        {"cooperative", "echo ready; exec sleep 1000", 120s, ExitStatus::signaled(SIGTERM)},
        // Ignores SIGTERM, so only SIGKILL after the grace period ends it.
        {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 1; done", 100ms,
         ExitStatus::signaled(SIGKILL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = shell(c.script).set_stdout(Stdio::pipe()).spawn();
        ASSERT_TRUE(child.has_value()) << child.error();
        UniqueFd out = child->take_stdout();
        ASSERT_EQ(read_line(out.get()), "ready");
        auto status = child->terminate_group(c.grace);
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(*status, c.expected);
    }
}

TEST(ChildTest, GroupKillReachesAGrandchildThatIgnoresSigterm) {
    // As subreaper this process inherits the orphaned grandchild, so it can
    // reap it and prove how it ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The grandchild reports its pid only once SIGTERM is ignored.
    auto child = shell("sh -c 'trap \"\" TERM; echo $$; exec sleep 1000' & wait")
                     .set_stdout(Stdio::pipe())
                     .spawn();
    ASSERT_TRUE(child.has_value()) << child.error();
    UniqueFd out = child->take_stdout();
    const pid_t grandchild = static_cast<pid_t>(std::stol(read_line(out.get())));
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), child->group());
    auto proc_status = read_file("/proc/" + std::to_string(grandchild) + "/status");
    ASSERT_TRUE(proc_status.has_value());
    std::size_t at = proc_status->find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    unsigned long long ignored = std::stoull(proc_status->substr(at + 8, 16), nullptr, 16);
    ASSERT_TRUE(ignored & (1ULL << (SIGTERM - 1))) << "the grandchild must ignore SIGTERM";

    auto status = child->terminate_group(200ms);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_TRUE(status->signal().has_value()) << status->describe();

    int grandchild_status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(grandchild, &grandchild_status, 0)) < 0 && errno == EINTR) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, grandchild);
    ASSERT_TRUE(WIFSIGNALED(grandchild_status));
    EXPECT_EQ(WTERMSIG(grandchild_status), SIGKILL);
    EXPECT_FALSE(process_exists(grandchild));
}

// Regression: once the leader had exited, the rest of its group got SIGKILL
// right after SIGTERM, with no time to act on it. It gets the grace now.
TEST(ChildTest, TerminateGroupGivesWhatTheLeaderLeftTheGrace) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char* name;
        const char* on_term;
        std::chrono::milliseconds grace;
        bool killed;
    };
    const Case cases[] = {
        {"leaves within the grace", "sleep 0.2; exit 7", 120s, false},
        {"stays past the grace", ":", 200ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The grandchild reports its pid once its trap is set, then lets go
        // of the pipe; the leader exits at once.
        auto child = shell(std::string("sh -c 'trap \"") + c.on_term +
                           "\" TERM; echo $$; exec >/dev/null; while :; do sleep 0.05; done' &")
                         .set_stdout(Stdio::pipe())
                         .spawn();
        ASSERT_TRUE(child.has_value()) << child.error();
        UniqueFd out = child->take_stdout();
        const pid_t grandchild = static_cast<pid_t>(std::stol(read_line(out.get())));
        ASSERT_GT(grandchild, 0);
        ASSERT_TRUE(child->wait_until_exited(std::nullopt).value_or(false));

        auto status = child->terminate_group(c.grace);
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(*status, ExitStatus::exited(0));
        int grandchild_status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(grandchild, &grandchild_status, 0)) < 0 && errno == EINTR) {
        }
        ASSERT_EQ(reaped, grandchild);
        EXPECT_EQ(ExitStatus::from_wait_status(grandchild_status),
                  c.killed ? ExitStatus::signaled(SIGKILL) : ExitStatus::exited(7));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ChildTest, RunCapturedStopsAtTheDeadline) {
    struct Case {
        const char* name;
        const char* script;
        std::string stdout_bytes;
        ExitStatus status;
    };
    const Case cases[] = {
        {"leader keeps running", "echo started; exec sleep 1000", "started\n", ExitStatus::signaled(SIGTERM)},
        // The leader exits at once, a background member keeps the pipe open.
        {"descendant holds the pipe", "sleep 1000 & echo leader-done", "leader-done\n", ExitStatus::exited(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + 300ms;
        limits.grace = 60s;
        auto run = run_captured(shell(c.script), limits);
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_TRUE(run->timed_out);
        EXPECT_EQ(run->stdout_bytes, c.stdout_bytes);
        EXPECT_EQ(run->status, c.status);
    }
}

TEST(ChildTest, PipesDoNotLeakIntoOtherChildren) {
    auto holder = Command("/bin/cat")
                      .set_stdin(Stdio::pipe())
                      .set_stdout(Stdio::pipe())
                      .set_stderr(Stdio::pipe())
                      .spawn();
    ASSERT_TRUE(holder.has_value()) << holder.error();
    UniqueFd ends[] = {holder->take_stdin(), holder->take_stdout(), holder->take_stderr()};
    std::set<std::string> held;
    for (const auto& end : ends) {
        ASSERT_TRUE(end.valid());
        EXPECT_TRUE(::fcntl(end.get(), F_GETFD) & FD_CLOEXEC) << "fd " << end.get();
        held.insert(std::to_string(end.get()));
    }

    const char* lister =
        "import os\n"
        "fds = []\n"
        "for fd in range(3, 4096):\n"
        "    try:\n"
        "        os.fstat(fd)\n"
        "        fds.append(str(fd))\n"
        "    except OSError:\n"
        "        pass\n"
        "print(' '.join(fds))\n";

    // Our own spawn: nothing beyond the standard three.
    auto listed = run_captured(Command(PYTHON).args({"-c", lister}), guarded());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->stdout_bytes, "\n");

    // A plain posix_spawn, as another library would do it, without our
    // clean-up: close-on-exec alone must keep the pipes out.
    TempDir dir;
    const std::string out_path = dir / "fds.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(PYTHON), const_cast<char*>("-c"), const_cast<char*>(lister), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, PYTHON, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int raw_status = 0;
    ASSERT_EQ(::waitpid(pid, &raw_status, 0), pid);
    auto text = read_file(out_path);
    ASSERT_TRUE(text.has_value());
    std::istringstream words(*text);
    std::string fd;
    while (words >> fd) EXPECT_FALSE(held.contains(fd)) << "pipe fd " << fd << " leaked";

    ends[0].reset();  // end-of-file for cat
    EXPECT_TRUE(holder->wait().value().success());
}

TEST(ChildTest, DroppingAChildKillsItsGroupButDetachLetsItRun) {
    pid_t killed_pid = -1;
    {
        auto child = Command("/bin/sleep").arg("1000").spawn();
        ASSERT_TRUE(child.has_value()) << child.error();
        killed_pid = child->pid();
    }
    // Killed and reaped by the destructor: the pid is gone, not a zombie.
    EXPECT_FALSE(process_exists(killed_pid));

    pid_t detached_pid = -1;
    {
        auto child = Command("/bin/sleep").arg("1000").spawn();
        ASSERT_TRUE(child.has_value()) << child.error();
        detached_pid = child->pid();
        child->detach();
        auto refused = child->wait();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "No child processes");
    }
    EXPECT_TRUE(process_exists(detached_pid));
    ::kill(-detached_pid, SIGKILL);
}

}  // namespace child_test
}  // namespace talix::process
