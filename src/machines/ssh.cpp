#include "machines/ssh.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "host_process/host_process.h"
#include "process/capture.h"
#include "process/command.h"
#include "process/lossy_utf8.h"

namespace talix::machines {

namespace {

// ssh never prompts (keys and agent only), gives up connecting after
// SSH_CONNECT_TIMEOUT, records the key of a host it has never seen and refuses
// one whose recorded key changed. The user's own config supplies users, ports,
// aliases.
std::vector<std::string> ssh_options() {
    return {
        "-o", "BatchMode=yes",
        "-o", fmt::format("ConnectTimeout={}", SSH_CONNECT_TIMEOUT.count()),
        "-o", "NumberOfPasswordPrompts=0",
        "-o", "StrictHostKeyChecking=accept-new",
    };
}

// Milliseconds; read at the start of each run.
std::atomic<std::chrono::milliseconds::rep> g_run_deadline{SSH_RUN_DEADLINE.count()};
std::atomic<std::chrono::milliseconds::rep> g_stop_grace{SSH_STOP_GRACE.count()};

void set_deadlines(SshDeadlines deadlines) {
    g_run_deadline = deadlines.run.count();
    g_stop_grace = deadlines.grace.count();
}

std::string describe_duration(std::chrono::milliseconds duration) {
    const auto count = duration.count();
    if (count % 1000 == 0) {
        const auto seconds = count / 1000;
        return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
    }
    return fmt::format("{} millisecond{}", count, count == 1 ? "" : "s");
}

enum class StdoutForm { Trimmed, Raw, Bytes };

std::optional<std::string_view> process_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    return std::string_view(path);
}

process::Command ssh_invocation(std::string_view target, std::string_view command) {
    process::Command cmd = host_process::host_command_with_path("ssh", process_path());
    for (std::string& option : ssh_options()) cmd.arg(std::move(option));
    // "--" ends ssh's option parsing: neither the target nor the remote
    // command can be read as an option, whatever text they hold. (Without
    // it ssh parses options again after the host name.)
    cmd.arg("--");
    cmd.arg(std::string(target));
    cmd.arg(std::string(command));
    return cmd;
}

process::CaptureLimits full_capture() {
    process::CaptureLimits limits;
    limits.stdout_cap = OUTPUT_LIMIT;
    limits.stderr_cap = OUTPUT_LIMIT;
    return limits;
}

std::string too_large() { return fmt::format("output exceeds the {} MiB limit", OUTPUT_LIMIT / (1024 * 1024)); }

std::string trimmed(std::string_view bytes) {
    return std::string(unicode::trim_whitespace(process::lossy_utf8(bytes)));
}

CommandOutput decode(const process::CapturedOutput& captured, StdoutForm form) {
    CommandOutput output;
    switch (form) {
        case StdoutForm::Bytes: output.stdout_text = captured.stdout_bytes; break;
        case StdoutForm::Raw: output.stdout_text = process::lossy_utf8(captured.stdout_bytes); break;
        case StdoutForm::Trimmed: output.stdout_text = trimmed(captured.stdout_bytes); break;
    }
    output.success = captured.status.success();
    output.stderr_text = trimmed(captured.stderr_bytes);
    output.exit_status = describe_exit(captured.status.code(), captured.status.signal());
    return output;
}

Result<CommandOutput> run_ssh(std::string_view target, std::string_view command,
                              std::optional<std::string_view> input, StdoutForm form) {
    process::Command cmd = ssh_invocation(target, command);
    process::CaptureLimits limits = full_capture();
    if (input) {
        limits.stdin_bytes = std::string(*input);
    } else {
        cmd.set_stdin(process::Stdio::null());
    }
    const SshDeadlines deadlines = current_ssh_deadlines();
    limits.deadline = std::chrono::steady_clock::now() + deadlines.run;
    limits.grace = deadlines.grace;
    auto captured = process::run_captured(cmd, limits);
    if (!captured) return fail(fmt::format("Unable to run ssh for {}: {}", target, captured.error()));
    // The group was stopped and reaped; whatever it wrote is incomplete.
    if (captured->timed_out) return fail(ssh_deadline_sentence(target, deadlines.run));
    // The capture stops feeding input at the first failed write, which for a
    // pipe whose reader has gone is EPIPE (SIGPIPE is ignored process-wide).
    if (!captured->stdin_complete) {
        return fail(fmt::format("Unable to write stdin for ssh {}: {}", target, process::os_error_text(EPIPE)));
    }
    // A cut standard output would hand a caller a silently shortened file.
    if (captured->stdout_truncated) {
        return fail(fmt::format("Unable to collect ssh output for {}: {}", target, too_large()));
    }
    return decode(*captured, form);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

SshDeadlines current_ssh_deadlines() {
    return SshDeadlines{std::chrono::milliseconds(g_run_deadline.load()), std::chrono::milliseconds(g_stop_grace.load())};
}

ScopedSshDeadlines::ScopedSshDeadlines(SshDeadlines deadlines) : m_previous(current_ssh_deadlines()) {
    set_deadlines(deadlines);
}

ScopedSshDeadlines::~ScopedSshDeadlines() { set_deadlines(m_previous); }

std::string ssh_deadline_sentence(std::string_view target, std::chrono::milliseconds run) {
    return fmt::format("Unable to collect ssh output for {}: ssh did not finish within {} and was stopped.", target,
                       describe_duration(run));
}

Result<CommandOutput> ssh_command(std::string_view target, std::string_view command) {
    return run_ssh(target, command, std::nullopt, StdoutForm::Trimmed);
}

Result<CommandOutput> ssh_command_raw(std::string_view target, std::string_view command) {
    return run_ssh(target, command, std::nullopt, StdoutForm::Raw);
}

Result<CommandOutput> ssh_command_bytes(std::string_view target, std::string_view command) {
    return run_ssh(target, command, std::nullopt, StdoutForm::Bytes);
}

Result<CommandOutput> ssh_command_with_stdin(std::string_view target, std::string_view command,
                                             std::string_view input) {
    return run_ssh(target, command, input, StdoutForm::Trimmed);
}

std::string describe_exit(std::optional<int> code, std::optional<int> signal) {
    if (code) return fmt::format("exit status: {}", *code);
    const int number = signal.value_or(0);
    const char* name = ::sigabbrev_np(number);
    return name != nullptr ? fmt::format("signal: {} (SIG{})", number, name) : fmt::format("signal: {}", number);
}

std::string local_deadline_sentence(std::chrono::milliseconds run) {
    const auto count = run.count();
    const std::string span = count % 1000 == 0 ? fmt::format("{} s", count / 1000) : fmt::format("{} ms", count);
    return fmt::format("Unable to run local command: the command did not finish within {} and was stopped.", span);
}

Result<CommandOutput> local_shell_command(std::optional<std::string_view> working_dir, std::string_view command) {
    process::Command cmd = host_process::host_command_with_path("sh", process_path());
    cmd.arg("-lc").arg(std::string(command));
    if (working_dir) cmd.current_dir(std::string(*working_dir));
    cmd.set_stdin(process::Stdio::null());
    process::CaptureLimits limits = full_capture();
    const SshDeadlines deadlines = current_ssh_deadlines();
    limits.deadline = std::chrono::steady_clock::now() + deadlines.run;
    limits.grace = deadlines.grace;
    auto captured = process::run_captured(cmd, limits);
    if (!captured) return fail(fmt::format("Unable to run local command: {}", captured.error()));
    if (captured->timed_out) return fail(local_deadline_sentence(deadlines.run));
    if (captured->stdout_truncated) return fail(fmt::format("Unable to run local command: {}", too_large()));
    return decode(*captured, StdoutForm::Trimmed);
}

Result<std::string> validate_ssh_target(std::string_view raw) {
    std::string_view target = unicode::trim_whitespace(raw);
    // People paste whole command lines ("ssh user@host"); only the exact
    // lower-case word with one space is taken off, as often as it repeats.
    while (target.starts_with("ssh ")) target.remove_prefix(4);
    target = unicode::trim_whitespace(target);

    if (target.empty()) return fail("SSH target is blank.");
    if (target.front() == '-') {
        return fail("SSH target cannot start with an option. Use a host alias from your SSH config.");
    }
    bool has_space = false;
    bool has_control = false;
    for (std::size_t pos = 0, length = 0; pos < target.size(); pos += length) {
        char32_t c = unicode::decode_at(target, pos, length);
        has_space = has_space || unicode::is_white_space(c);
        has_control = has_control || is_control(c);
    }
    // Tab and line feed are both; the white-space sentence is the one shown.
    if (has_space) {
        return fail(
            "SSH target must be a single host or user@host value. Put ports and options in your SSH config.");
    }
    if (has_control) return fail("SSH target contains an invalid control character.");
    return std::string(target);
}

std::string sh_quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            quoted.append("'\"'\"'");
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

std::string classify_ssh_failure(std::string_view text) {
    static constexpr std::string_view AUTH[] = {"permission denied", "publickey", "authentication"};
    static constexpr std::string_view UNRESOLVED[] = {"could not resolve", "name or service not known",
                                                      "no such host"};
    static constexpr std::string_view UNREACHABLE[] = {"connection timed out", "operation timed out",
                                                       "connection refused", "no route to host"};
    static constexpr std::string_view KEY[] = {"host key verification failed"};
    struct Row {
        std::span<const std::string_view> phrases;
        std::string_view label;
    };
    static constexpr Row ROWS[] = {
        {AUTH, "auth failed"},
        {UNRESOLVED, "host unresolved"},
        {UNREACHABLE, "host unreachable"},
        {KEY, "host key rejected"},
    };
    const std::string lower = unicode::to_lower_full(text);
    for (const Row& row : ROWS) {
        for (std::string_view phrase : row.phrases) {
            if (lower.find(phrase) != std::string::npos) return std::string(row.label);
        }
    }
    return "ssh failed";
}

std::string remote_parent_path(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return ".";
    return std::string(path.substr(0, slash));
}

}  // namespace talix::machines
