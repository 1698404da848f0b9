#include "process/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "process/command.h"

namespace talix::process {

namespace {

using Clock = std::chrono::steady_clock;

// After SIGKILL the group's members are gone at once; a pipe that stays open
// longer is held by a process that left the group, and is not waited for.
constexpr std::chrono::milliseconds DRAIN_AFTER_KILL{2000};
constexpr std::size_t CHUNK = 64 * 1024;
// How often a run with a stop token looks at it.
constexpr int STOP_POLL_MS = 50;

Result<void> set_nonblocking(const UniqueFd& fd) {
    if (!fd) return {};
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(os_error_text(errno));
    return {};
}

int timeout_until(Clock::time_point when) {
    auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// One read from a readable pipe: keeps up to `cap` bytes in total, drops the
// rest, closes the pipe at end-of-file. Returns an errno value on failure.
int drain_once(UniqueFd& fd, std::string& kept, std::size_t cap, bool& truncated, char* chunk) {
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, CHUNK);
        if (n > 0) {
            std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
            std::size_t keep = std::min(room, static_cast<std::size_t>(n));
            kept.append(chunk, keep);
            if (keep < static_cast<std::size_t>(n)) truncated = true;
            return 0;
        }
        if (n == 0) {
            fd.reset();
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        return errno;
    }
}

enum class Phase { Running, Terminating, Killed };

}  // namespace

Result<CapturedOutput> run_captured(const Command& command, const CaptureLimits& limits) {
    Command piped = command;
    piped.set_stdout(Stdio::pipe()).set_stderr(Stdio::pipe());
    if (limits.stdin_bytes) piped.set_stdin(Stdio::pipe());
    Child child = TRY(piped.spawn());

    UniqueFd in = child.take_stdin();
    UniqueFd out = child.take_stdout();
    UniqueFd err = child.take_stderr();
    TRY(set_nonblocking(in));
    TRY(set_nonblocking(out));
    TRY(set_nonblocking(err));

    CapturedOutput result;
    std::string_view pending = limits.stdin_bytes ? std::string_view(*limits.stdin_bytes) : std::string_view();
    if (pending.empty()) in.reset();

    Phase phase = Phase::Running;
    Clock::time_point kill_at{};
    Clock::time_point give_up_at{};
    std::string chunk(CHUNK, '\0');
    int read_error = 0;

    auto kill_now = [&] {
        (void)child.signal_group(SIGKILL);
        phase = Phase::Killed;
        give_up_at = Clock::now() + DRAIN_AFTER_KILL;
    };

    while ((out || err || in) && read_error == 0) {
        Clock::time_point now = Clock::now();
        if (phase == Phase::Running &&
            ((limits.deadline && now >= *limits.deadline) || limits.stop.stop_requested())) {
            result.timed_out = true;
            (void)child.signal_group(SIGTERM);
            phase = Phase::Terminating;
            kill_at = now + limits.grace;
        }
        if (phase == Phase::Running && limits.cancel && limits.cancel->load()) {
            result.cancelled = true;
            (void)child.signal_group(SIGTERM);
            phase = Phase::Terminating;
            kill_at = now + limits.grace;
        }
        if (phase == Phase::Terminating && now >= kill_at) kill_now();
        if (phase == Phase::Killed && now >= give_up_at) break;

        struct pollfd fds[4];
        nfds_t count = 0;
        int out_slot = -1, err_slot = -1, in_slot = -1, exit_slot = -1;
        if (out) {
            out_slot = static_cast<int>(count);
            fds[count++] = {out.get(), POLLIN, 0};
        }
        if (err) {
            err_slot = static_cast<int>(count);
            fds[count++] = {err.get(), POLLIN, 0};
        }
        if (in) {
            in_slot = static_cast<int>(count);
            fds[count++] = {in.get(), POLLOUT, 0};
        }
        if (phase == Phase::Terminating && child.exit_fd() >= 0) {
            exit_slot = static_cast<int>(count);
            fds[count++] = {child.exit_fd(), POLLIN, 0};
        }

        int timeout = -1;
        if (phase == Phase::Running && limits.deadline) timeout = timeout_until(*limits.deadline);
        if (phase == Phase::Running && limits.cancel) {
            const int poll_ms = static_cast<int>(CANCEL_POLL.count());
            timeout = timeout < 0 ? poll_ms : std::min(timeout, poll_ms);
        }
        if (phase == Phase::Terminating) timeout = timeout_until(kill_at);
        if (phase == Phase::Killed) timeout = timeout_until(give_up_at);
        if (phase == Phase::Running && limits.stop.stop_possible() && (timeout < 0 || timeout > STOP_POLL_MS))
            timeout = STOP_POLL_MS;

        int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        if (ready == 0) continue;

        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            std::size_t size = std::min(pending.size(), CHUNK);
            ssize_t n = ::write(in.get(), pending.data(), size);
            if (n > 0) {
                pending.remove_prefix(static_cast<std::size_t>(n));
                if (pending.empty()) in.reset();
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                // EPIPE (the child closed its input) or worse: stop feeding.
                result.stdin_complete = false;
                in.reset();
            }
        }
        if (out_slot >= 0 && fds[out_slot].revents != 0) {
            read_error = drain_once(out, result.stdout_bytes, limits.stdout_cap, result.stdout_truncated,
                                    chunk.data());
        }
        if (err_slot >= 0 && fds[err_slot].revents != 0 && read_error == 0) {
            read_error = drain_once(err, result.stderr_bytes, limits.stderr_cap, result.stderr_truncated,
                                    chunk.data());
        }
        // The leader exited during the grace period: take down the rest now.
        if (exit_slot >= 0 && fds[exit_slot].revents != 0) kill_now();
    }

    if (in && !pending.empty()) result.stdin_complete = false;
    in.reset();
    out.reset();
    err.reset();

    if (read_error != 0) {
        (void)child.kill_group();
        return fail(os_error_text(read_error));
    }

    switch (phase) {
    case Phase::Running:
        if (limits.stop.stop_requested()) {
            result.timed_out = true;
            result.status = TRY(child.terminate_group(limits.grace));
        } else if (limits.deadline) {
            std::optional<ExitStatus> status = TRY(child.wait_for(*limits.deadline));
            if (status) {
                result.status = *status;
            } else {
                result.timed_out = true;
                result.status = TRY(child.terminate_group(limits.grace));
            }
        } else {
            result.status = TRY(child.wait());
        }
        break;
    case Phase::Terminating:
        TRY(child.wait_until_exited(kill_at));
        TRY(child.signal_group(SIGKILL));
        result.status = TRY(child.wait());
        break;
    case Phase::Killed:
        result.status = TRY(child.wait());
        break;
    }
    return result;
}

}  // namespace talix::process
