#include "support/failpoint_run.h"

#include <csignal>

#include <fmt/format.h>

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

}  // namespace talix::test
