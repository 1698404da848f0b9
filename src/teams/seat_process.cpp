#include "teams/seat_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/thread.h"
#include "teams/seat_leftovers.h"

namespace talix::teams {

namespace {

struct SeatRegistry {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t threads = 0;
    std::set<pid_t> groups;
    bool stopping = false;
};

SeatRegistry& seat_registry() {
    static SeatRegistry* registry = new SeatRegistry();  // outlives detached seat threads at exit
    return *registry;
}

struct ScopeProgramSlot {
    std::mutex mutex;
    std::optional<std::filesystem::path> program;
};

ScopeProgramSlot& scope_program_slot() {
    static auto* slot = new ScopeProgramSlot();
    return *slot;
}

bool is_executable_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

void signal_registered_groups(SeatRegistry& registry, int sig) {
    for (const pid_t group : registry.groups) ::kill(-group, sig);
}

// Keeps a running seat's group known to the exit path until it is reaped.
class GroupRegistration {
public:
    explicit GroupRegistration(pid_t group) : m_group(group) {
        auto& registry = seat_registry();
        std::lock_guard lock(registry.mutex);
        registry.groups.insert(group);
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

void set_seat_scope_program(std::filesystem::path program) {
    auto& slot = scope_program_slot();
    std::lock_guard lock(slot.mutex);
    slot.program = std::move(program);
}

std::optional<std::filesystem::path> seat_scope_program() {
    {
        auto& slot = scope_program_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.program) {
            if (is_executable_file(*slot.program)) return slot.program;
            return std::nullopt;
        }
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    const auto beside = (self.parent_path() / ".." / "lib" / "talix-os" / "talix-seat-scope").lexically_normal();
    if (!is_executable_file(beside)) return std::nullopt;
    return beside;
}

Result<process::Command> in_seat_scope(const process::Command& command, std::chrono::milliseconds grace) {
    const auto scope = seat_scope_program();
    if (!scope) return command;
    // Found here, against the tool's own PATH, so a missing tool fails the
    // start with the same text as before.
    const std::string program = TRY(command.resolve_program());
    process::Command scoped(scope->string());
    scoped.arg(std::to_string(grace.count()));
    scoped.arg(program);
    scoped.arg(command.arg0_setting().value_or(command.program()));
    scoped.args(command.arguments());
    if (command.working_dir()) scoped.current_dir(*command.working_dir());
    if (command.env_cleared()) scoped.env_clear();
    for (const auto& [name, value] : command.env_edits()) {
        if (value) scoped.env(name, *value);
        else scoped.env_remove(name);
    }
    scoped.set_stdin(command.stdin_setting());
    scoped.set_stdout(command.stdout_setting());
    scoped.set_stderr(command.stderr_setting());
    return scoped;
}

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
    const process::Command scoped = TRY(in_seat_scope(command, grace));
    auto child = TRY(scoped.spawn());
    if (started) {
        if (auto noted = started(child.pid()); !noted) {
            static_cast<void>(child.terminate_group(grace));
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
    GroupRegistration registration(child.group());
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
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto kill_at = std::chrono::steady_clock::now() + bound * 2 / 3;
    if (!registry.changed.wait_until(lock, kill_at, [&] { return registry.threads == 0; })) {
        signal_registered_groups(registry, SIGKILL);
        registry.changed.wait_until(lock, deadline, [&] { return registry.threads == 0; });
    }
    lock.unlock();
    join_leftover_seat_stopper();
}

}  // namespace talix::teams
