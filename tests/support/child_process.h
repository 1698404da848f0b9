// ChildProcess: a helper program started by a test fixture (a daemon or a
// one-shot command), leading its own process group from its first
// instruction. Dropping the object stops the whole group and reaps the
// leader, so a failing test cannot leave daemons behind; if the test process
// dies instead, the kernel sends the child SIGTERM (PR_SET_PDEATHSIG). That
// signal follows the thread that started the child, so start children from
// a thread that outlives them (the test's main thread). One owner thread.
#pragma once

#include "base/result.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talix::test {

struct SpawnOptions {
    // Stand-ins for a file descriptor in the fields below.
    static constexpr int DEV_NULL = -1;
    static constexpr int INHERIT = -2;

    std::vector<std::string> argv;              // argv[0] is an absolute path or found on PATH
    std::optional<std::vector<std::string>> env;  // "NAME=value"; nullopt inherits ours
    int stdin_fd = DEV_NULL;
    int stdout_fd = DEV_NULL;
    int stderr_fd = DEV_NULL;
    // (descriptor of ours, number it gets in the child), for daemons that
    // report readiness on a numbered descriptor (--print-address=3, -displayfd 3).
    std::vector<std::pair<int, int>> extra_fds;
};

class ChildProcess {
public:
    [[nodiscard]] static Result<ChildProcess> spawn(const SpawnOptions& options);

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    pid_t pid() const { return m_pid; }
    bool running();
    // The wait status once the leader has exited (reaping it), else nullopt.
    std::optional<int> exit_status();
    // Waits up to `timeout` for the leader to exit by itself.
    [[nodiscard]] Result<int> wait_exit(std::chrono::milliseconds timeout);

    // SIGTERM to the group, up to `grace` for the leader to go, then SIGKILL
    // to the group and to every descendant seen before (daemons whose
    // per-connection children start sessions of their own, like sshd), and
    // reap. Safe to call more than once.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    pid_t m_pid = -1;
    std::optional<int> m_status;
    bool m_stopped = false;
};

// "exited with code 3" / "was killed by signal 9 (Killed)".
std::string describe_wait_status(int status);

struct CommandOutput {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;      // the signal that ended it, else 0
    std::string output;  // stdout and stderr interleaved
};

// Runs a command to completion with stdin from `input`, collecting its output
// (capped at 1 MiB). Kills its group and fails when it outlives `timeout`.
[[nodiscard]] Result<CommandOutput> run_command(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                                std::optional<std::vector<std::string>> env = std::nullopt,
                                                const std::string& input = {});

// Like run_command but an exit code other than 0 is an error that quotes the
// command's output.
[[nodiscard]] Result<std::string> run_checked(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                              std::optional<std::vector<std::string>> env = std::nullopt);

// Waits until `fd` is readable (or at end of file) for at most `timeout`;
// the error sentence names `what` so a failing fixture says what it waited for.
[[nodiscard]] Result<void> wait_readable(int fd, std::chrono::milliseconds timeout, const std::string& what);

// A pipe whose ends close on exec and when the object dies.
struct Pipe {
    int read = -1;
    int write = -1;
    [[nodiscard]] static Result<Pipe> create();
    Pipe() = default;
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;
    ~Pipe();
    void close_read();
    void close_write();
};

}  // namespace talix::test
