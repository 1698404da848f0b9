#include "support/child_process.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace talix::test {
namespace {

using Clock = std::chrono::steady_clock;

// Parent of every process, read from /proc/<pid>/stat.
std::multimap<pid_t, pid_t> children_by_parent() {
    std::multimap<pid_t, pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ..." where comm may hold spaces and ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size()) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2) {
            out.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return out;
}

std::vector<pid_t> descendants_of(pid_t root) {
    auto tree = children_by_parent();
    std::vector<pid_t> out;
    std::vector<pid_t> queue{root};
    while (!queue.empty()) {
        pid_t parent = queue.back();
        queue.pop_back();
        auto [first, last] = tree.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            out.push_back(it->second);
            queue.push_back(it->second);
        }
    }
    return out;
}

// Absolute path of `program`: as given when it holds a slash, else the
// first executable match on PATH. Resolved before fork so the child only
// makes system calls.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>* env) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = nullptr;
    if (env != nullptr) {
        for (const auto& item : *env) {
            if (item.starts_with("PATH=")) path = item.c_str() + 5;
        }
    } else {
        path = std::getenv("PATH");
    }
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return fail(fmt::format("could not start {}: not found on PATH", program));
}

}  // namespace

Result<Pipe> Pipe::create() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("could not create a pipe: {}", std::strerror(errno)));
    Pipe p;
    p.read = fds[0];
    p.write = fds[1];
    return p;
}

Pipe::Pipe(Pipe&& other) noexcept : read(other.read), write(other.write) { other.read = other.write = -1; }

Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        close_read();
        close_write();
        read = std::exchange(other.read, -1);
        write = std::exchange(other.write, -1);
    }
    return *this;
}

Pipe::~Pipe() {
    close_read();
    close_write();
}

void Pipe::close_read() {
    if (read >= 0) ::close(read);
    read = -1;
}

void Pipe::close_write() {
    if (write >= 0) ::close(write);
    write = -1;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
    if (options.argv.empty()) return fail("no program to start");
    const std::vector<std::string>* env = options.env ? &*options.env : nullptr;
    std::string program = TRY(resolve_program(options.argv[0], env));

    // Each source descriptor is first copied above the numbers the child
    // will use, so one mapping can never clobber another's source; dup2 in
    // the child then clears close-on-exec on the target.
    struct Mapping {
        int source;  // -1: open /dev/null
        int target;
    };
    std::vector<Mapping> mappings;
    std::vector<int> copies;
    auto close_copies = [&] {
        for (int fd : copies) ::close(fd);
    };
    auto plan = [&](int source, int target) -> bool {
        if (source == SpawnOptions::INHERIT) return true;
        if (source == SpawnOptions::DEV_NULL) {
            mappings.push_back({-1, target});
            return true;
        }
        int copy = ::fcntl(source, F_DUPFD_CLOEXEC, 64);
        if (copy < 0) return false;
        copies.push_back(copy);
        mappings.push_back({copy, target});
        return true;
    };
    bool planned = plan(options.stdin_fd, 0) && plan(options.stdout_fd, 1) && plan(options.stderr_fd, 2);
    for (auto [source, target] : options.extra_fds) planned = planned && plan(source, target);
    if (!planned) {
        int saved = errno;
        close_copies();
        return fail(fmt::format("could not pass a descriptor to {}: {}", program, std::strerror(saved)));
    }

    std::vector<char*> argv;
    for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env != nullptr) {
        for (const auto& item : *env) envp.push_back(const_cast<char*>(item.c_str()));
        envp.push_back(nullptr);
    }
    char* const* child_env = env != nullptr ? envp.data() : environ;

    // Reports a failed exec back to us; closes by itself on success.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int saved = errno;
        close_copies();
        return fail(fmt::format("could not start {}: {}", program, std::strerror(saved)));
    }
    const pid_t parent = ::getpid();
    // fork rather than posix_spawn: the child must ask for a signal when we
    // die, so a crashed test cannot leave daemons running. Between fork and
    // exec the child makes system calls only.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
            ::sigaction(sig, &dfl, nullptr);
        }
        for (const Mapping& m : mappings) {
            int source = m.source;
            if (source < 0) source = ::open("/dev/null", (m.target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (source < 0 || ::dup2(source, m.target) < 0) {
                int e = errno;
                (void)!::write(report[1], &e, sizeof e);
                ::_exit(127);
            }
        }
        ::execve(program.c_str(), argv.data(), child_env);
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    int fork_errno = errno;
    ::close(report[1]);
    close_copies();
    if (pid < 0) {
        ::close(report[0]);
        return fail(fmt::format("could not start {}: {}", program, std::strerror(fork_errno)));
    }
    ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return fail(fmt::format("could not start {}: {}", program, std::strerror(exec_errno)));
    }
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_status(other.m_status), m_stopped(other.m_stopped) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        m_status = other.m_status;
        m_stopped = other.m_stopped;
    }
    return *this;
}

std::optional<int> ChildProcess::exit_status() {
    if (m_status || m_pid <= 0) return m_status;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) m_status = status;
    return m_status;
}

bool ChildProcess::running() { return m_pid > 0 && !exit_status(); }

Result<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        if (auto status = exit_status()) return *status;
        if (m_pid <= 0) return fail("no child process");
        if (Clock::now() >= deadline) {
            return fail(fmt::format("process {} still running after {} ms", m_pid, timeout.count()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (m_pid <= 0 || m_stopped) return;
    m_stopped = true;
    // Collected before any signal: once a parent dies its children are
    // re-parented and can no longer be told apart.
    std::vector<pid_t> descendants = m_status ? std::vector<pid_t>{} : descendants_of(m_pid);
    ::kill(-m_pid, SIGTERM);
    if (!m_status) (void)wait_exit(grace);
    ::kill(-m_pid, SIGKILL);
    for (pid_t pid : descendants) ::kill(pid, SIGKILL);
    if (!m_status) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(m_pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r == m_pid) m_status = status;
    }
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return fmt::format("was killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    }
    return fmt::format("ended with wait status {}", status);
}

Result<void> wait_readable(int fd, std::chrono::milliseconds timeout, const std::string& what) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return fail(fmt::format("timed out after {} ms waiting for {}", timeout.count(), what));
        }
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(fmt::format("waiting for {} failed: {}", what, std::strerror(errno)));
        if (r > 0) return {};
    }
}

Result<CommandOutput> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  std::optional<std::vector<std::string>> env, const std::string& input) {
    constexpr std::size_t OUTPUT_CAP = 1 << 20;
    Pipe out = TRY(Pipe::create());
    Pipe in = TRY(Pipe::create());
    SpawnOptions options;
    options.argv = argv;
    options.env = std::move(env);
    options.stdin_fd = in.read;
    options.stdout_fd = out.write;
    options.stderr_fd = out.write;
    ChildProcess child = TRY(ChildProcess::spawn(options));
    in.close_read();
    out.close_write();

    // Input is small (a password, a config line): a pipe buffer holds it, so
    // writing it before reading cannot dead-lock.
    std::size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(in.write, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the command stopped reading; its exit code tells the rest
        done += static_cast<std::size_t>(n);
    }
    in.close_write();

    CommandOutput result;
    auto deadline = Clock::now() + timeout;
    char buffer[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            child.stop(std::chrono::milliseconds(0));
            return fail(fmt::format("{} did not finish within {} ms; output so far: {}", argv[0], timeout.count(),
                                    result.output));
        }
        pollfd pfd{out.read, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t n = ::read(out.read, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.output.size() < OUTPUT_CAP) result.output.append(buffer, static_cast<std::size_t>(n));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto status = child.wait_exit(std::max(left, std::chrono::milliseconds(1000)));
    if (!status) {
        return fail(fmt::format("{} closed its output but did not exit; output: {}", argv[0], result.output));
    }
    result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    result.signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    // Descendants that kept running in the group (none expected) go too.
    child.stop(std::chrono::milliseconds(0));
    return result;
}

Result<std::string> run_checked(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                std::optional<std::vector<std::string>> env) {
    CommandOutput result = TRY(run_command(argv, timeout, std::move(env)));
    if (result.exit_code != 0) {
        std::string line;
        for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
        return fail(fmt::format("`{}` failed (exit code {}): {}", line, result.exit_code, result.output));
    }
    return result.output;
}

}  // namespace talix::test
