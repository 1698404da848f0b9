// The SSH command runner and its helpers: runs one remote command through the
// user's own OpenSSH client (batch mode, fixed options) or one local `sh -lc`
// command, and hands back the decoded output and whether it succeeded; plus
// target checking, shell quoting, failure labels and remote parent paths.
// Stateless: every function may run on any thread; a runner blocks its thread
// until its child has exited and owns that child and its pipes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::machines {

// Output beyond this many bytes is not kept. Large enough for any file that
// is read or written through the runner; a larger standard output is an error
// rather than a silently cut file.
inline constexpr std::size_t OUTPUT_LIMIT = 64 * 1024 * 1024;

// How long ssh may take to connect (its ConnectTimeout option).
inline constexpr std::chrono::seconds SSH_CONNECT_TIMEOUT{8};
// How long one ssh run may take in all, connection included. When it passes,
// ssh's process group gets SIGTERM, SSH_STOP_GRACE to exit, then SIGKILL, and
// is reaped; the runner then fails with ssh_deadline_sentence. Long enough for
// an agent file over a slow link, short enough that a stuck host does not
// hold its command's lane for long.
inline constexpr std::chrono::milliseconds SSH_RUN_DEADLINE{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds SSH_STOP_GRACE{std::chrono::seconds(2)};

struct SshDeadlines {
    std::chrono::milliseconds run = SSH_RUN_DEADLINE;
    std::chrono::milliseconds grace = SSH_STOP_GRACE;
};

// The deadlines every ssh run of this process uses now.
[[nodiscard]] SshDeadlines current_ssh_deadlines();

// Test seam: every ssh run started while the object lives uses `deadlines`;
// the previous ones come back when it dies. Set it while no run is going.
class ScopedSshDeadlines {
public:
    explicit ScopedSshDeadlines(SshDeadlines deadlines);
    ~ScopedSshDeadlines();
    ScopedSshDeadlines(const ScopedSshDeadlines&) = delete;
    ScopedSshDeadlines& operator=(const ScopedSshDeadlines&) = delete;

private:
    SshDeadlines m_previous;
};

// "Unable to collect ssh output for <target>: ssh did not finish within
// <run deadline> and was stopped."
[[nodiscard]] std::string ssh_deadline_sentence(std::string_view target, std::chrono::milliseconds run);

// One finished child: its standard output and standard error as valid UTF-8
// (invalid sequences replaced by U+FFFD), and whether it exited with status 0
// (a child ended by a signal never succeeded).
struct CommandOutput {
    std::string stdout_text;
    bool success = false;
    std::string stderr_text;
    // How the child ended: "exit status: <code>" or "signal: 9 (SIGKILL)".
    std::string exit_status;
};

// How a child ended, as status checks write it into their proof.
[[nodiscard]] std::string describe_exit(std::optional<int> code, std::optional<int> signal);

// Runs `command` on `target` with stdin from /dev/null. stdout and stderr are
// trimmed of surrounding Unicode white space. A remote command that fails, or
// a connection, host key or login failure, is success=false with ssh's or the
// command's message in stderr_text, not an error. Errors:
// "Unable to run ssh for <target>: <OS error>", the deadline sentence when the
// run deadline passes, and, when stdout exceeds OUTPUT_LIMIT, "Unable to
// collect ssh output for <target>: <reason>".
// `target` must have been accepted by validate_ssh_target.
[[nodiscard]] Result<CommandOutput> ssh_command(std::string_view target, std::string_view command);

// As ssh_command, but stdout is returned exactly as received (only the UTF-8
// repair applies), so file contents keep their trailing line ends.
[[nodiscard]] Result<CommandOutput> ssh_command_raw(std::string_view target, std::string_view command);

// As ssh_command_raw, but stdout is the bytes as received, not repaired, for
// callers that frame several outputs by byte counts and repair each one.
[[nodiscard]] Result<CommandOutput> ssh_command_bytes(std::string_view target, std::string_view command);

// As ssh_command, with `input` written to the command's standard input, which
// is then closed (an empty input gives an immediate end of file). If ssh stops
// reading before every byte was taken: "Unable to write stdin for ssh
// <target>: Broken pipe" (never a SIGPIPE).
[[nodiscard]] Result<CommandOutput> ssh_command_with_stdin(std::string_view target, std::string_view command,
                                                           std::string_view input);

// Runs `sh -lc <command>` on this computer, in `working_dir` when given,
// with stdin from /dev/null; output trimmed as in ssh_command. The run has
// the ssh runner's run deadline, so no local command holds its thread for
// ever; when it passes the group is stopped (SIGTERM, grace, SIGKILL) and
// reaped. Errors: "Unable to run local command: <OS error>" and
// local_deadline_sentence.
// "Unable to run local command: the command did not finish within <run>
// and was stopped." with the run as "60 s" (or "<n> ms").
[[nodiscard]] std::string local_deadline_sentence(std::chrono::milliseconds run);

[[nodiscard]] Result<CommandOutput> local_shell_command(std::optional<std::string_view> working_dir,
                                                        std::string_view command);

// Cleans a user-given SSH target (trim, drop leading "ssh " words, trim) and
// refuses one that is blank, starts with "-", holds white space or holds a
// control character, with the sentence shown to the user.
[[nodiscard]] Result<std::string> validate_ssh_target(std::string_view raw);

// The text as one POSIX shell word: in single quotes, each inner single quote
// written as '"'"'.
[[nodiscard]] std::string sh_quote(std::string_view text);

// A short label for an ssh error text: "auth failed", "host unresolved",
// "host unreachable", "host key rejected" or "ssh failed".
[[nodiscard]] std::string classify_ssh_failure(std::string_view text);

// The text before the last "/", or "." when there is none or it is the first
// character. No other normalisation.
[[nodiscard]] std::string remote_parent_path(std::string_view path);

}  // namespace talix::machines
