#include "support/failpoint_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include <cerrno>

#include "support/child_process.h"
#include "support/scoped_env.h"

namespace talix::test {

Result<void> run_to_failpoint(const std::vector<std::string>& argv, std::string_view failpoint,
                              failpoint::Action action,
                              const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes,
                              std::chrono::milliseconds timeout) {
    auto changes = env_changes;
    changes.emplace_back(failpoint::ENVIRONMENT_VARIABLE, failpoint::setting_text(failpoint, action));
    const CommandOutput child = TRY(run_command(argv, timeout, environment_with(changes)));

    const std::string reached = fmt::format("failpoint {} reached\n", failpoint);
    const bool stopped = action == failpoint::Action::exit ? child.exit_code == failpoint::EXIT_CODE
                                                           : child.signal == SIGABRT;
    if (stopped && child.output.find(reached) != std::string::npos) return {};
    const std::string ended = child.signal != 0 ? fmt::format("was ended by signal {}", child.signal)
                                                : fmt::format("exited with code {}", child.exit_code);
    return fail(fmt::format("{} did not stop at failpoint {} ({}); it {}; output: {}", argv.front(), failpoint,
                            failpoint::setting_text(failpoint, action), ended, child.output));
}

Result<void> kill_at_failpoint(const std::vector<std::string>& argv, std::string_view failpoint,
                               const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes,
                               std::chrono::milliseconds timeout) {
    auto changes = env_changes;
    changes.emplace_back(failpoint::ENVIRONMENT_VARIABLE, failpoint::setting_text(failpoint, failpoint::Action::hold));
    Pipe said = TRY(Pipe::create());
    SpawnOptions options;
    options.argv = argv;
    options.env = environment_with(changes);
    options.stdout_fd = said.write;
    options.stderr_fd = said.write;
    ChildProcess child = TRY(ChildProcess::spawn(options));
    said.close_write();

    // Output until the line of the failpoint, or until the child's end
    // closes the pipe, for at most `timeout`.
    const std::string reached = fmt::format("failpoint {} reached\n", failpoint);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    while (output.find(reached) == std::string::npos && !ended && output.size() < (1u << 20)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{said.read, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char buffer[4096];
        const ssize_t got = ::read(said.read, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ended = true;
        else output.append(buffer, static_cast<std::size_t>(got));
    }
    if (output.find(reached) == std::string::npos) {
        child.stop();
        return fail(fmt::format("{} did not reach failpoint {} ({}); output: {}", argv.front(), failpoint,
                                ended ? "it ended first" : "it was not there in time", output));
    }
    if (::kill(child.pid(), SIGKILL) != 0) return fail(fmt::format("SIGKILL of {} failed", argv.front()));
    const int status = TRY(child.wait_exit(std::chrono::seconds(60)));
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        return fail(fmt::format("{} held at failpoint {} {} instead of being killed; output: {}", argv.front(),
                                failpoint, describe_wait_status(status), output));
    return {};
}

}  // namespace talix::test
