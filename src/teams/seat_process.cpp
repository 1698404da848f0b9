#include "teams/seat_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <map>
#include <thread>

#include "base/thread.h"
#include "process/scope.h"
#include "teams/seat_leftovers.h"

namespace talix::teams {

namespace {

struct SeatRegistry {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t threads = 0;
    std::map<pid_t, std::chrono::milliseconds> groups;  // group -> how long its stop may take
    bool stopping = false;
};

SeatRegistry& seat_registry() {
    static SeatRegistry* registry = new SeatRegistry();  // outlives detached seat threads at exit
    return *registry;
}

void signal_registered_groups(SeatRegistry& registry, int sig) {
    for (const auto& [group, wait] : registry.groups) ::kill(-group, sig);
}

// Keeps a running seat's group known to the exit path until it is reaped.
class GroupRegistration {
public:
    GroupRegistration(pid_t group, std::chrono::milliseconds stop_wait) : m_group(group) {
        auto& registry = seat_registry();
        std::lock_guard lock(registry.mutex);
        registry.groups.insert_or_assign(group, stop_wait);
        if (registry.stopping) ::kill(-group, SIGTERM);
    }
    ~GroupRegistration() {
        auto& registry = seat_registry();
        std::lock_guard lock(registry.mutex);
        registry.groups.erase(m_group);
    }
    GroupRegistration(const GroupRegistration&) = delete;
    GroupRegistration& operator=(const GroupRegistration&) = delete;

private:
    pid_t m_group;
};

}  // namespace

void Utf8StreamCheck::feed(std::string_view bytes) {
    for (const char ch : bytes) {
        if (!m_ok) return;
        const auto c = static_cast<unsigned char>(ch);
        if (m_need > 0) {
            if (c < m_low || c > m_high) {
                m_ok = false;
                return;
            }
            m_low = 0x80;
            m_high = 0xBF;
            --m_need;
            continue;
        }
        if (c < 0x80) continue;
        m_low = 0x80;
        m_high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            m_need = 1;
        } else if (c == 0xE0) {
            m_need = 2;
            m_low = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            m_need = 2;
        } else if (c == 0xED) {
            m_need = 2;
            m_high = 0x9F;
        } else if (c == 0xF0) {
            m_need = 3;
            m_low = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            m_need = 3;
        } else if (c == 0xF4) {
            m_need = 3;
            m_high = 0x8F;
        } else {
            m_ok = false;
        }
    }
}

void AuthWordSearch::feed(std::string_view bytes) {
    if (m_found || bytes.empty()) return;
    std::string window = m_tail;
    window.append(bytes);
    std::transform(window.begin(), window.end(), window.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (window.find("auth") != std::string::npos) {
        m_found = true;
        return;
    }
    m_tail = window.substr(window.size() > 3 ? window.size() - 3 : 0);
}

Result<SeatOutput> run_seat_process(process::Command command, std::chrono::milliseconds grace,
                                    const SeatStarted& started) {
    return run_seat_process(std::move(command), std::nullopt, grace, started);
}

Result<SeatOutput> run_seat_process(process::Command command, std::optional<std::string> standard_input,
                                    std::chrono::milliseconds grace, const SeatStarted& started) {
    command.set_stdin(standard_input ? process::Stdio::pipe() : process::Stdio::null());
    command.set_stdout(process::Stdio::pipe());
    command.set_stderr(process::Stdio::pipe());
    const process::ScopedCommand scoped = TRY(process::in_scope(command, grace));
    auto child = TRY(scoped.command.spawn());
    // A scope asked to end is waited for until it has stopped what is below
    // it; a tool leading its own group gets the grace.
    const std::chrono::milliseconds stop_wait = scoped.scoped ? process::scope_stop_wait(grace) : grace;
    if (started) {
        if (auto noted = started(child.pid()); !noted) {
            static_cast<void>(scoped.scoped ? process::stop_scope(child, stop_wait) : child.terminate_group(grace));
            return fail(noted.error());
        }
    }
    SeatOutput output;
    Utf8StreamCheck utf8;
    AuthWordSearch auth;
    std::string buffer(64 * 1024, '\0');
    // One read from a ready pipe: the output kept, checked or searched; the
    // pipe closed at its end.
    auto drain = [&](UniqueFd& fd, bool is_stdout) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (got <= 0) {
            fd.reset();
            return;
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (is_stdout) {
            utf8.feed(chunk);
            if (output.stdout_bytes.size() < SEAT_STDOUT_KEEP) {
                output.stdout_bytes.append(
                    chunk.substr(0, std::min(chunk.size(), SEAT_STDOUT_KEEP - output.stdout_bytes.size())));
            }
        } else {
            auth.feed(chunk);
        }
    };
    // Registered until the leader is reaped, so the exit path reaches the
    // group for as long as anything of it may run.
    GroupRegistration registration(child.group(), stop_wait);
    UniqueFd out = child.take_stdout();
    UniqueFd err = child.take_stderr();
    // The prompt is written as the pipe takes it, between reads, so a tool
    // that prints before it has read everything never stalls us.
    UniqueFd in = child.take_stdin();
    std::size_t written = 0;
    if (in.get() >= 0) {
        const int flags = ::fcntl(in.get(), F_GETFL);
        if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK) != 0) in.reset();
        else if (standard_input->empty()) in.reset();
    }
    // Until the leader exits: its output read, its input written. A tool
    // may close its output and work on; it is waited for all the same.
    for (bool leader_exited = false; !leader_exited;) {
        pollfd fds[4];
        nfds_t count = 0;
        const int in_index = in.get() >= 0 ? static_cast<int>(count) : -1;
        if (in.get() >= 0) fds[count++] = {in.get(), POLLOUT, 0};
        const int out_index = out.get() >= 0 ? static_cast<int>(count) : -1;
        if (out.get() >= 0) fds[count++] = {out.get(), POLLIN, 0};
        const int err_index = err.get() >= 0 ? static_cast<int>(count) : -1;
        if (err.get() >= 0) fds[count++] = {err.get(), POLLIN, 0};
        const int exit_index = child.exit_fd() >= 0 ? static_cast<int>(count) : -1;
        if (exit_index >= 0) fds[count++] = {child.exit_fd(), POLLIN, 0};
        const int ready = ::poll(fds, count, exit_index >= 0 ? -1 : 50);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in_index >= 0 && fds[in_index].revents != 0) {
            const std::string_view rest = std::string_view(*standard_input).substr(written);
            const ssize_t put = ::write(in.get(), rest.data(), rest.size());
            if (put > 0) written += static_cast<std::size_t>(put);
            if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == standard_input->size()) in.reset();
        }
        if (out_index >= 0 && fds[out_index].revents != 0) drain(out, true);
        if (err_index >= 0 && fds[err_index].revents != 0) drain(err, false);
        if (exit_index >= 0) {
            leader_exited = fds[exit_index].revents != 0;
        } else {
            const auto exited = child.wait_until_exited(std::chrono::steady_clock::now());
            leader_exited = !exited || *exited;
        }
    }
    in.reset();
    // Every way out comes here: whatever the leader left in its group
    // (holding the output or not) is asked to end, given the grace, then
    // killed, and only then is the leader reaped.
    auto status = child.terminate_group(grace);
    // What the group wrote before it ended is read to its end; a pipe that
    // stays open longer is held by a process that left the group.
    const auto give_up_at = std::chrono::steady_clock::now() + grace;
    while (out.get() >= 0 || err.get() >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2];
        nfds_t count = 0;
        const int out_index = out.get() >= 0 ? static_cast<int>(count) : -1;
        if (out.get() >= 0) fds[count++] = {out.get(), POLLIN, 0};
        const int err_index = err.get() >= 0 ? static_cast<int>(count) : -1;
        if (err.get() >= 0) fds[count++] = {err.get(), POLLIN, 0};
        const int ready = ::poll(fds, count, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (out_index >= 0 && fds[out_index].revents != 0) drain(out, true);
        if (err_index >= 0 && fds[err_index].revents != 0) drain(err, false);
    }
    output.status = TRY(std::move(status));
    output.stdout_valid_utf8 = utf8.valid();
    output.stderr_mentions_auth = auth.found();
    return output;
}

void start_seat_thread(std::function<void()> body) {
    auto& registry = seat_registry();
    {
        std::lock_guard lock(registry.mutex);
        ++registry.threads;
    }
    std::thread([body = std::move(body)]() mutable {
        set_current_thread_name("teams-seat");
        try {
            body();
        } catch (...) {
            // The body answers its own faults; nothing may leave the thread.
        }
        body = nullptr;
        auto& registry = seat_registry();
        std::lock_guard lock(registry.mutex);
        --registry.threads;
        registry.changed.notify_all();
    }).detach();
}

std::size_t running_seat_threads() {
    auto& registry = seat_registry();
    std::lock_guard lock(registry.mutex);
    return registry.threads;
}

void stop_seats_for_exit(std::chrono::milliseconds bound) {
    auto& registry = seat_registry();
    std::unique_lock lock(registry.mutex);
    registry.stopping = true;
    signal_registered_groups(registry, SIGTERM);
    // The scopes finish their own stops before anything kills them.
    std::chrono::milliseconds longest{0};
    for (const auto& [group, wait] : registry.groups) longest = std::max(longest, wait);
    const auto kill_at = std::chrono::steady_clock::now() + std::min(std::max(longest, bound * 2 / 3), bound);
    const auto deadline = kill_at + bound / 3;
    if (!registry.changed.wait_until(lock, kill_at, [&] { return registry.threads == 0; })) {
        // A scope that has not finished is not killed before what is below
        // it, which would then run on under init. A leader that is a tool
        // itself loses only what would have lost its parent anyway.
        for (const auto& [group, wait] : registry.groups) process::kill_everything_below(group, bound / 6);
        signal_registered_groups(registry, SIGKILL);
        registry.changed.wait_until(lock, deadline, [&] { return registry.threads == 0; });
    }
    lock.unlock();
    join_leftover_seat_stopper();
}

}  // namespace talix::teams
