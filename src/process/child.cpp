#include "process/child.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "process/command.h"
#include "process/proc_stat.h"

namespace talix::process {

namespace {

// How long a reaped leader's stop waits for its group's killed members to
// be gone: they need only to be scheduled once.
constexpr auto GROUP_GONE_WAIT = std::chrono::seconds(5);

// Milliseconds until `deadline`, rounded up so that a poll never wakes
// before it; -1 (no limit) when absent.
int poll_timeout(std::optional<Deadline> deadline) {
    if (!deadline) return -1;
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void sleep_for_ms(int ms) {
    struct timespec pause {
        ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) noexcept {
    if (WIFSIGNALED(status)) return signaled(WTERMSIG(status));
    return exited(WEXITSTATUS(status));
}

std::optional<int> ExitStatus::code() const noexcept {
    if (m_signaled) return std::nullopt;
    return m_value;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (!m_signaled) return std::nullopt;
    return m_value;
}

std::string ExitStatus::describe() const {
    return (m_signaled ? "signal " : "exit code ") + std::to_string(m_value);
}

Child::Child(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err) noexcept
    : m_pid(pid),
      m_pidfd(std::move(pidfd)),
      m_stdin(std::move(in)),
      m_stdout(std::move(out)),
      m_stderr(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::move(other.m_pidfd)),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)),
      m_status(std::exchange(other.m_status, std::nullopt)),
      m_detached(std::exchange(other.m_detached, false)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child old(std::move(*this));  // disposes of what this held
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::move(other.m_pidfd);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_detached = std::exchange(other.m_detached, false);
    }
    return *this;
}

Child::~Child() {
    if (m_pid <= 0 || m_status || m_detached) return;
    (void)kill_group();
}

Result<void> Child::check_owned() const {
    if (m_pid <= 0 || m_detached) return fail(os_error_text(ECHILD));
    return {};
}

Result<ExitStatus> Child::reap_blocking() {
    int status = 0;
    for (;;) {
        pid_t rc = ::waitpid(m_pid, &status, 0);
        if (rc == m_pid) break;
        if (rc < 0 && errno == EINTR) continue;
        return fail(os_error_text(rc < 0 ? errno : ECHILD));
    }
    m_status = ExitStatus::from_wait_status(status);
    m_pidfd.reset();
    return *m_status;
}

Result<ExitStatus> Child::wait() {
    if (m_status) return *m_status;
    TRY(check_owned());
    return reap_blocking();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (m_status) return m_status;
    TRY(check_owned());
    int status = 0;
    for (;;) {
        pid_t rc = ::waitpid(m_pid, &status, WNOHANG);
        if (rc == 0) return std::optional<ExitStatus>();
        if (rc == m_pid) break;
        if (rc < 0 && errno == EINTR) continue;
        return fail(os_error_text(rc < 0 ? errno : ECHILD));
    }
    m_status = ExitStatus::from_wait_status(status);
    m_pidfd.reset();
    return m_status;
}

Result<bool> Child::wait_until_exited(std::optional<Deadline> deadline) {
    if (m_status) return true;
    TRY(check_owned());
    if (m_pidfd) {
        for (;;) {
            struct pollfd entry {
                m_pidfd.get(), POLLIN, 0
            };
            int rc = ::poll(&entry, 1, poll_timeout(deadline));
            if (rc > 0) return true;
            if (rc == 0) return false;
            if (errno != EINTR) return fail(os_error_text(errno));
        }
    }
    // Without a pidfd: look without reaping, at growing intervals.
    int pause_ms = 1;
    for (;;) {
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (info.si_pid != 0) return true;
        int left = poll_timeout(deadline);
        if (left == 0) return false;
        int step = left < 0 ? pause_ms : std::min(pause_ms, left);
        sleep_for_ms(step);
        pause_ms = std::min(pause_ms * 2, 20);
    }
}

Result<std::optional<ExitStatus>> Child::wait_for(Deadline deadline) {
    if (m_status) return m_status;
    bool exited = TRY(wait_until_exited(deadline));
    if (!exited) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(TRY(reap_blocking()));
}

Result<void> Child::signal_group(int sig) {
    TRY(check_owned());
    if (::kill(-m_pid, sig) != 0 && errno != ESRCH) return fail(os_error_text(errno));
    return {};
}

Result<ExitStatus> Child::kill_group() {
    TRY(check_owned());
    TRY(signal_group(SIGKILL));
    return reaped_with_group();
}

Result<ExitStatus> Child::terminate_group(std::chrono::milliseconds grace) {
    TRY(check_owned());
    TRY(signal_group(SIGTERM));
    const Deadline deadline = std::chrono::steady_clock::now() + grace;
    const bool exited = TRY(wait_until_exited(deadline));
    // What the leader leaves in its group gets the rest of the grace too.
    // While the exited leader is not reaped, its pid and so the group id
    // stay ours.
    if (exited && !m_status) {
        int pause_ms = 1;
        while (group_has_live_members(m_pid) && std::chrono::steady_clock::now() < deadline) {
            sleep_for_ms(std::min(pause_ms, std::max(poll_timeout(deadline), 1)));
            pause_ms = std::min(pause_ms * 2, 20);
        }
    }
    TRY(signal_group(SIGKILL));
    return reaped_with_group();
}

Result<ExitStatus> Child::reaped_with_group() {
    const ExitStatus status = TRY(wait());
    // A member that got the group's SIGKILL dies when it next runs, which on
    // a busy machine can be after its leader was reaped: the stop is over
    // once none of the group is left.
    const Deadline give_up = std::chrono::steady_clock::now() + GROUP_GONE_WAIT;
    int pause_ms = 1;
    while (group_has_live_members(m_pid) && std::chrono::steady_clock::now() < give_up) {
        sleep_for_ms(pause_ms);
        pause_ms = std::min(pause_ms * 2, 20);
    }
    return status;
}

void Child::detach() {
    if (m_pid <= 0 || m_detached) return;
    m_detached = true;
    if (m_status) return;
    m_pidfd.reset();
    pid_t pid = m_pid;
    try {
        std::thread([pid] {
            ::pthread_setname_np(::pthread_self(), "talix-reaper");
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the exited child stays a zombie until this
        // process ends, which is harmless next to failing the caller.
    }
}

}  // namespace talix::process
