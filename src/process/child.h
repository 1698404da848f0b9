// A started child process and how it ended. A Child owns its process: the
// parent's ends of the child's pipes, a pidfd when the kernel offers one, and
// the duty to reap. The child leads its own process group (group id = pid), so
// the group operations reach everything it started that stayed in the group.
// A Child is used by one thread at a time; different Children are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace talix::process {

using UniqueFd = ::talix::UniqueFd;

// How a reaped child ended: an exit code, or the signal that ended it.
class ExitStatus {
public:
    // From a status word filled in by waitpid().
    static ExitStatus from_wait_status(int status) noexcept;
    static ExitStatus exited(int code) noexcept { return ExitStatus(false, code); }
    static ExitStatus signaled(int signal) noexcept { return ExitStatus(true, signal); }

    // Exit code 0.
    [[nodiscard]] bool success() const noexcept { return !m_signaled && m_value == 0; }
    // The exit code, absent when a signal ended the child.
    [[nodiscard]] std::optional<int> code() const noexcept;
    // The ending signal, absent when the child exited.
    [[nodiscard]] std::optional<int> signal() const noexcept;
    // "exit code 3" or "signal 9"; for logs and error sentences.
    [[nodiscard]] std::string describe() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

private:
    ExitStatus(bool signaled, int value) noexcept : m_signaled(signaled), m_value(value) {}
    bool m_signaled = false;
    int m_value = 0;
};

using Deadline = std::chrono::steady_clock::time_point;

class Command;

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child that is neither reaped nor detached is killed with its whole
    // group and reaped here, so no process or zombie outlives its owner by
    // accident. Call detach() to let it run on.
    ~Child();

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
    // The process group id; equal to pid() since the child leads its group.
    [[nodiscard]] pid_t group() const noexcept { return m_pid; }

    // The parent's pipe ends for the streams set to Stdio::pipe(); empty for
    // the others, and after the first take. All are close-on-exec.
    [[nodiscard]] UniqueFd take_stdin() noexcept { return std::move(m_stdin); }
    [[nodiscard]] UniqueFd take_stdout() noexcept { return std::move(m_stdout); }
    [[nodiscard]] UniqueFd take_stderr() noexcept { return std::move(m_stderr); }

    // A descriptor that polls readable (POLLIN) once the child has exited,
    // for callers with their own poll loops; -1 when the kernel has no pidfd.
    [[nodiscard]] int exit_fd() const noexcept { return m_pidfd.get(); }

    // Blocks until the child exits and reaps it. Repeated calls return the
    // same status.
    [[nodiscard]] Result<ExitStatus> wait();
    // Reaps the child if it has exited; absent while it still runs.
    [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
    // Waits until the child exits (reaping it) or the deadline passes
    // (absent: still running). Sleeps in poll() on the pidfd.
    [[nodiscard]] Result<std::optional<ExitStatus>> wait_for(Deadline deadline);
    // Waits until the child has exited or the deadline passes, WITHOUT
    // reaping: while the exited leader is not reaped its pid, and so the group
    // id, cannot be reused, and signalling the group stays safe. True when it
    // has exited (or was already reaped).
    [[nodiscard]] Result<bool> wait_until_exited(std::optional<Deadline> deadline);

    // Sends `sig` to the whole process group. A group with no members left is
    // not an error. After the leader has been reaped the group id is only
    // reserved while other members live; signalling then reaches the
    // leftovers, or nobody.
    Result<void> signal_group(int sig);
    // SIGKILL to the group, then reaps the leader.
    Result<ExitStatus> kill_group();
    // Reaps the leader, then waits (a few seconds at most) until no member
    // of its group is left: the members of a group sent SIGKILL may still
    // be dying when the leader is reaped.
    Result<ExitStatus> reaped_with_group();
    // SIGTERM to the group; waits up to `grace` for the leader to exit and
    // for the members it leaves in the group to end; then SIGKILL to the
    // group in every case (members that ignore SIGTERM or outlive the grace
    // are taken down too); then reaps the leader. A leader that exited
    // already gives its group's members the whole grace.
    Result<ExitStatus> terminate_group(std::chrono::milliseconds grace);

    // Lets the child run on unsupervised: a background thread reaps it when it
    // exits, and this object no longer waits or signals (those calls fail).
    // Pipe ends not yet taken stay with this object.
    void detach();

private:
    friend class Command;
    Child(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err) noexcept;

    Result<ExitStatus> reap_blocking();
    Result<void> check_owned() const;

    pid_t m_pid = -1;
    UniqueFd m_pidfd;
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    std::optional<ExitStatus> m_status;
    bool m_detached = false;
};

}  // namespace talix::process
