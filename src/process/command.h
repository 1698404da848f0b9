// Command: a description of a child process (program, arguments, working
// folder, environment edits, standard streams) that spawn() starts with
// posix_spawn. A Command is a plain value: build it on any thread, copy it,
// spawn it as often as needed. Strings are bytes (the OS's own form), never
// assumed to be UTF-8.
//
// Never put a secret or a user's prompt in the program path or the arguments:
// every local user can read a process's command line in /proc. Pass such data
// through standard input or a file with private permissions instead. This type
// cannot tell a secret from other text, so the rule is the caller's.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process/child.h"

namespace talix::process {

// What one of the child's standard streams is connected to.
class Stdio {
public:
    enum class Kind { Inherit, Null, Pipe, Fd };

    // The parent's own stream.
    static Stdio inherit() noexcept { return Stdio(Kind::Inherit, -1); }
    // /dev/null.
    static Stdio null() noexcept { return Stdio(Kind::Null, -1); }
    // A new pipe; the parent's end is taken from the Child.
    static Stdio pipe() noexcept { return Stdio(Kind::Pipe, -1); }
    // A descriptor the caller keeps owning (a log file, another pipe); the
    // child gets a duplicate of it as it is in the parent at spawn time.
    static Stdio fd(int borrowed_fd) noexcept { return Stdio(Kind::Fd, borrowed_fd); }

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] int borrowed_fd() const noexcept { return m_fd; }

private:
    Stdio(Kind kind, int fd) noexcept : m_kind(kind), m_fd(fd) {}
    Kind m_kind;
    int m_fd;
};

class Command {
public:
    // Environment edits by variable name: a value to set, or absent to remove.
    using EnvEdits = std::map<std::string, std::optional<std::string>, std::less<>>;

    // `program` with a "/" is a path (a relative one is taken from the
    // parent's working folder, not the child's). Without a "/" it is searched
    // in the PATH the child will receive (the inherited PATH with this
    // command's edits applied; "/bin:/usr/bin" when the child gets none), like
    // execvp does, but the search runs in the parent so that the child's PATH
    // rather than the parent's decides and the error is reported at spawn.
    explicit Command(std::string program);

    Command& arg(std::string value);
    Command& args(std::initializer_list<std::string_view> values);
    Command& args(const std::vector<std::string>& values);
    // The child's argv[0]; by default the program as given.
    Command& arg0(std::string value);
    // The child's working folder; by default the parent's.
    Command& current_dir(std::string folder);

    // Sets a variable for the child (bytes; the name must be non-empty and
    // hold no "=").
    Command& env(std::string name, std::string value);
    // Removes a variable from the child's environment.
    Command& env_remove(std::string name);
    // The child starts from an empty environment; earlier edits are dropped,
    // later ones apply on top.
    Command& env_clear();

    Command& set_stdin(Stdio stdio) noexcept;
    Command& set_stdout(Stdio stdio) noexcept;
    Command& set_stderr(Stdio stdio) noexcept;

    [[nodiscard]] const std::string& program() const noexcept { return m_program; }
    // The argv[0] set with arg0(), absent when it is the program as given.
    [[nodiscard]] const std::optional<std::string>& arg0_setting() const noexcept { return m_arg0; }
    [[nodiscard]] const std::vector<std::string>& arguments() const noexcept { return m_args; }
    [[nodiscard]] const std::optional<std::string>& working_dir() const noexcept { return m_cwd; }
    [[nodiscard]] bool env_cleared() const noexcept { return m_env_clear; }
    [[nodiscard]] const EnvEdits& env_edits() const noexcept { return m_env; }
    [[nodiscard]] Stdio stdin_setting() const noexcept { return m_stdin; }
    [[nodiscard]] Stdio stdout_setting() const noexcept { return m_stdout; }
    [[nodiscard]] Stdio stderr_setting() const noexcept { return m_stderr; }

    // The value `name` would have in the child if spawned now (the process
    // environment of this moment with the edits applied); absent when unset.
    [[nodiscard]] std::optional<std::string> child_env_value(std::string_view name) const;
    // The child's whole environment as "NAME=value" entries, as spawn() would
    // pass it now.
    [[nodiscard]] std::vector<std::string> child_environment() const;

    // The absolute path spawn() would start now: the program as given (made
    // absolute against this process's working folder) or found on the
    // child's PATH. Fails with the text spawn() would give.
    [[nodiscard]] Result<std::string> resolve_program() const;

    // Starts the child in a process group of its own, with SIGPIPE ignored in
    // this process (see ignore_sigpipe_once) but every signal at its default
    // and none blocked in the child, and no descriptors beyond its three
    // standard streams. The process environment is read at this moment.
    // Fails with the operating system's error text, e.g. "No such file or
    // directory" for a missing program or working folder, "Permission denied"
    // for a file that is not executable, "Invalid argument" for a NUL byte in
    // any string or a bad variable name.
    [[nodiscard]] Result<Child> spawn() const;

private:
    std::string m_program;
    std::optional<std::string> m_arg0;
    std::vector<std::string> m_args;
    std::optional<std::string> m_cwd;
    bool m_env_clear = false;
    EnvEdits m_env;
    Stdio m_stdin = Stdio::inherit();
    Stdio m_stdout = Stdio::inherit();
    Stdio m_stderr = Stdio::inherit();
};

// Sets SIGPIPE to "ignore" for the whole process, once: writing to a pipe
// whose reader has gone must give EPIPE, not end the program. spawn() calls it.
void ignore_sigpipe_once();

// The operating system's text for an errno value ("No such file or
// directory"), as strerror gives it.
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace talix::process
