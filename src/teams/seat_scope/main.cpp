// talix-seat-scope: the small process between a supervisor (a Teams seat, a
// Velmarr turn) and its coding-agent tool.
// A coding-agent tool runs its shell commands in sessions of their own, and
// what they start with `nohup`, `setsid` or a double fork leaves the tool's
// process group; once the shell that started it ends, such a process is
// nobody's child that the supervisor could find. This process is a child
// subreaper, so every process the tool started stays below it, wherever it
// moved. It leads the supervisor's process group (the supervisor starts it
// so) and starts the tool in that group.
//
// When the tool ends, or when this process is asked to end (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT: the supervisor's group stop reaches it with the tool),
// every process still below it is asked to end (SIGTERM), given the grace,
// then killed (SIGKILL) and reaped; then it exits as the tool did (its exit
// code, or the signal that ended it). The supervisor waits for that exit
// (process/scope.h) before its own SIGKILL to the group, so the whole grace
// is this process's to use.
//
// Usage: talix-seat-scope <grace ms> <program path> <argv[0]> [<argument>...]
// A program that cannot be started exits 127 (not found) or 126, with the
// system's text on standard error, as a shell would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "process/proc_stat.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The signals that ask this process to end, and SIGCHLD; all blocked and
// taken with sigtimedwait, so no handler runs.
sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&set, sig);
    return set;
}

// Every live process below this one. As a subreaper this process inherits
// whatever lost its parent below it, so the links reach everything the tool
// started.
std::vector<pid_t> descendants() { return talix::process::live_descendants(::getpid()); }

struct Reaper {
    pid_t tool = -1;
    std::optional<int> tool_status;

    // Reaps every child that has ended; the tool's status is kept.
    void reap() {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid < 0 && errno == EINTR) continue;
            if (pid <= 0) return;
            if (pid == tool) tool_status = status;
        }
    }

    // Once everything below has been stopped: the tool's own status, waited
    // for. A tool that ended just after the last reap is a zombie that no
    // scan counts, and its status is no less its own for that. One whose
    // main thread alone has ended looks the same to a scan while its other
    // threads run on: they are killed as everything below was (the pid is
    // not reaped yet, so it is still the tool's; a zombie keeps its status).
    void reap_tool() {
        if (!tool_status) ::kill(tool, SIGKILL);
        while (!tool_status) {
            int status = 0;
            const pid_t pid = ::waitpid(tool, &status, 0);
            if (pid < 0 && errno == EINTR) continue;
            if (pid == tool) tool_status = status;
            return;
        }
    }

    // Waits for a child to end, or an ask to end, until `until` but at most
    // `nap`. True when asked to end.
    bool wait(Clock::time_point until, std::chrono::milliseconds nap) {
        const sigset_t set = watched_signals();
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                         static_cast<long>(left.count() % 1'000'000'000)};
        if (left > nap) {
            timeout = {static_cast<time_t>(nap.count() / 1000), static_cast<long>(nap.count() % 1000) * 1'000'000};
        }
        siginfo_t info{};
        const int sig = ::sigtimedwait(&set, &info, &timeout);
        reap();
        return sig > 0 && sig != SIGCHLD;
    }
};

void signal_all(const std::vector<pid_t>& pids, int sig) {
    for (const pid_t pid : pids) ::kill(pid, sig);
}

// The polite stop of everything below: SIGTERM, up to `grace` for it all to
// end, then SIGKILL until nothing is left (what is killed cannot fork again,
// so a few rounds suffice; the bound only guards against the impossible).
void stop_everything_below(Reaper& reaper, std::chrono::milliseconds grace) {
    reaper.reap();
    auto left = descendants();
    if (left.empty()) return;
    signal_all(left, SIGTERM);
    const auto give_up = Clock::now() + grace;
    while (!(left = descendants()).empty() && Clock::now() < give_up) {
        // What was started after the SIGTERM is asked too.
        signal_all(left, SIGTERM);
        // Short naps: a process below that ends is not our child until its
        // parent has gone, and tells us nothing.
        (void)reaper.wait(give_up, std::chrono::milliseconds(20));
    }
    for (int round = 0; round < 500 && !(left = descendants()).empty(); ++round) {
        signal_all(left, SIGKILL);
        (void)reaper.wait(Clock::now() + std::chrono::milliseconds(10), std::chrono::milliseconds(10));
    }
    reaper.reap();
}

[[noreturn]] void exit_as(int status) {
    if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    // The same signal ends this process, without a core file of our own.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::kill(::getpid(), sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::_Exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: talix-seat-scope <grace ms> <program path> <argv[0]> [<argument>...]\n", stderr);
        return 125;
    }
    char* end = nullptr;
    const long grace_ms = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || grace_ms < 0 || grace_ms > 600'000) {
        std::fputs("talix-seat-scope: the grace must be 0 to 600000 milliseconds\n", stderr);
        return 125;
    }
    const std::chrono::milliseconds grace(grace_ms);

    // Without it the group stop still works as before; the tool runs anyway.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        std::fprintf(stderr, "talix-seat-scope: %s\n", std::strerror(errno));
    }
    const sigset_t watched = watched_signals();
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);

    // The tool: in this process group, every signal at its default and none
    // blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    Reaper reaper;
    const int spawned = ::posix_spawn(&reaper.tool, argv[2], nullptr, &attributes, argv + 3, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(spawned));
        return spawned == ENOENT ? 127 : 126;
    }

    // Our copies of the tool's standard streams go, so that they end when
    // the tool and what it started let them go.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::close(null);
    }

    bool asked_to_end = false;
    while (!reaper.tool_status && !asked_to_end) {
        asked_to_end = reaper.wait(Clock::now() + std::chrono::hours(1), std::chrono::hours(1));
    }
    stop_everything_below(reaper, grace);
    reaper.reap_tool();
    exit_as(reaper.tool_status.value_or(SIGKILL));
}
