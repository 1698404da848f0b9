#include "process/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace talix::process {

namespace {

// The search path execvp uses when the environment has no PATH.
constexpr std::string_view FALLBACK_SEARCH_PATH = "/bin:/usr/bin";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view entry_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

Result<std::string> current_folder() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) return fail(os_error_text(errno));
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::string> make_absolute(std::string path) {
    if (!path.empty() && path.front() == '/') return path;
    std::string base = TRY(current_folder());
    if (base.back() != '/') base.push_back('/');
    return base + path;
}

// execvp's lookup, done in the parent against the child's PATH: the first
// entry holding an executable regular file wins; an empty entry is the
// current folder. Not found is ENOENT, or EACCES when a candidate existed but
// could not be executed (as execvp reports it).
Result<std::string> search_program(const std::string& name, std::string_view search_path) {
    bool saw_denied = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = search_path.find(':', start);
        std::string_view dir = search_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string candidate;
        if (dir.empty()) {
            candidate = name;
        } else {
            candidate.assign(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            candidate += name;
        }
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
                return make_absolute(std::move(candidate));
            }
            if (errno == EACCES) saw_denied = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fail(os_error_text(saw_denied ? EACCES : ENOENT));
}

// posix_spawn file actions and attributes, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

// Moves a descriptor meant for the child above the standard three (keeping it
// close-on-exec), so that dup2 onto 0, 1 or 2 is never a no-op that would
// leave the close-on-exec flag set.
Result<UniqueFd> above_standard(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(os_error_text(errno));
    return UniqueFd(moved);
}

// Connects one standard stream. `parent_end` receives our end of a pipe;
// `keep_alive` holds the child's side until the spawn has happened.
Result<void> plan_stream(SpawnSetup& setup, int target, Stdio stdio, UniqueFd& parent_end,
                         UniqueFd& keep_alive) {
    switch (stdio.kind()) {
    case Stdio::Kind::Inherit:
        return {};
    case Stdio::Kind::Null: {
        int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        int rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", flags, 0);
        if (rc != 0) return fail(os_error_text(rc));
        return {};
    }
    case Stdio::Kind::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        if (target == STDIN_FILENO) {
            parent_end = std::move(write_end);
            keep_alive = TRY(above_standard(std::move(read_end)));
        } else {
            parent_end = std::move(read_end);
            keep_alive = TRY(above_standard(std::move(write_end)));
        }
        break;
    }
    case Stdio::Kind::Fd: {
        if (stdio.borrowed_fd() < 0) return fail(os_error_text(EBADF));
        // A private duplicate, so that the caller's descriptor may be 0, 1 or
        // 2 without being disturbed by the other streams' redirections.
        int copy = ::fcntl(stdio.borrowed_fd(), F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return fail(os_error_text(errno));
        keep_alive = UniqueFd(copy);
        break;
    }
    }
    int rc = posix_spawn_file_actions_adddup2(&setup.actions, keep_alive.get(), target);
    if (rc != 0) return fail(os_error_text(rc));
    return {};
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Safe without a race: an unreaped child's pid cannot be reused. The
    // pidfd is always close-on-exec.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text, in `buffer` or static.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text);
}

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

Command::Command(std::string program) : m_program(std::move(program)) {}

Command& Command::arg(std::string value) {
    m_args.push_back(std::move(value));
    return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
    for (std::string_view value : values) m_args.emplace_back(value);
    return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
    m_args.insert(m_args.end(), values.begin(), values.end());
    return *this;
}

Command& Command::arg0(std::string value) {
    m_arg0 = std::move(value);
    return *this;
}

Command& Command::current_dir(std::string folder) {
    m_cwd = std::move(folder);
    return *this;
}

Command& Command::env(std::string name, std::string value) {
    m_env.insert_or_assign(std::move(name), std::optional<std::string>(std::move(value)));
    return *this;
}

Command& Command::env_remove(std::string name) {
    m_env.insert_or_assign(std::move(name), std::nullopt);
    return *this;
}

Command& Command::env_clear() {
    m_env.clear();
    m_env_clear = true;
    return *this;
}

Command& Command::set_stdin(Stdio stdio) noexcept {
    m_stdin = stdio;
    return *this;
}

Command& Command::set_stdout(Stdio stdio) noexcept {
    m_stdout = stdio;
    return *this;
}

Command& Command::set_stderr(Stdio stdio) noexcept {
    m_stderr = stdio;
    return *this;
}

std::optional<std::string> Command::child_env_value(std::string_view name) const {
    if (auto edit = m_env.find(name); edit != m_env.end()) return edit->second;
    if (m_env_clear) return std::nullopt;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::size_t eq = text.find('=');
        if (eq != std::string_view::npos && text.substr(0, eq) == name) {
            return std::string(text.substr(eq + 1));
        }
    }
    return std::nullopt;
}

std::vector<std::string> Command::child_environment() const {
    std::vector<std::string> result;
    if (!m_env_clear) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            if (m_env.contains(entry_name(text))) continue;
            result.emplace_back(text);
        }
    }
    for (const auto& [name, value] : m_env) {
        if (!value) continue;
        std::string line;
        line.reserve(name.size() + 1 + value->size());
        line.append(name).append("=").append(*value);
        result.push_back(std::move(line));
    }
    return result;
}

Result<std::string> Command::resolve_program() const {
    if (m_program.empty()) return fail(os_error_text(ENOENT));
    if (m_program.find('/') != std::string::npos) return make_absolute(m_program);
    std::optional<std::string> search = child_env_value("PATH");
    return search_program(m_program, search ? std::string_view(*search) : FALLBACK_SEARCH_PATH);
}

Result<Child> Command::spawn() const {
    ignore_sigpipe_once();

    // Strings the kernel takes as C strings cannot hold NUL, and a variable
    // name with "=" would silently become a different variable.
    bool invalid = has_nul(m_program);
    invalid = invalid || (m_arg0 && has_nul(*m_arg0)) || (m_cwd && has_nul(*m_cwd));
    for (const auto& value : m_args) invalid = invalid || has_nul(value);
    for (const auto& [name, value] : m_env) {
        invalid = invalid || name.empty() || has_nul(name) || name.find('=') != std::string::npos ||
                  (value && has_nul(*value));
    }
    if (invalid) return fail(os_error_text(EINVAL));
    if (m_program.empty()) return fail(os_error_text(ENOENT));

    std::vector<std::string> environment = child_environment();

    const std::string path = TRY(resolve_program());

    std::vector<char*> argv;
    argv.reserve(m_args.size() + 2);
    argv.push_back(const_cast<char*>(m_arg0 ? m_arg0->c_str() : m_program.c_str()));
    for (const auto& value : m_args) argv.push_back(const_cast<char*>(value.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& line : environment) envp.push_back(line.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(os_error_text(rc));
    setup.actions_ready = true;
    if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return fail(os_error_text(rc));
    setup.attributes_ready = true;

    UniqueFd parent_ends[3];
    UniqueFd child_ends[3];
    const Stdio streams[3] = {m_stdin, m_stdout, m_stderr};
    for (int target = 0; target < 3; ++target) {
        TRY(plan_stream(setup, target, streams[target], parent_ends[target], child_ends[target]));
    }
    // Defence in depth against descriptors some library opened without
    // close-on-exec: the child keeps only its three standard streams.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
        return fail(os_error_text(rc));
    }
    if (m_cwd) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, m_cwd->c_str()); rc != 0) {
            return fail(os_error_text(rc));
        }
    }

    // Own process group from the first instruction, no blocked signals, and
    // every signal at its default (SIGPIPE is ignored in this process).
    // sigfillset leaves out glibc's two internal real-time signals, which its
    // posix_spawn sets to "ignore" in every child; glibc programs install
    // their own handlers for them when they need them.
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t all_signals;
    sigfillset(&all_signals);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    int rc = posix_spawnattr_setflags(&setup.attributes, flags);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
    if (rc != 0) return fail(os_error_text(rc));

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) return fail(os_error_text(rc));

    // The child's sides close here as child_ends goes out of scope; only the
    // child holds them now, so end-of-file arrives when it closes them.
    return Child(pid, UniqueFd(open_pidfd(pid)), std::move(parent_ends[0]), std::move(parent_ends[1]),
                 std::move(parent_ends[2]));
}

}  // namespace talix::process
