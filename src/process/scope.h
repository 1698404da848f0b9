// The scope program (talix-seat-scope) between a supervisor and a coding
// agent's tool. A tool runs its shell commands in sessions of their own, and
// what they start with `nohup`, `setsid` or a double fork leaves the tool's
// process group; the scope is a child subreaper, so all of it stays below
// the scope, which leads the group and stops everything below it politely
// (SIGTERM, its grace, SIGKILL) when the tool ends or when it is asked to
// end. Teams seats and Velmarr turns both start their tools through it.
//
// A supervisor that stops a scoped group sends SIGTERM and then waits for
// the scope's own exit for scope_stop_wait(grace) before the group's
// SIGKILL. A scope that has not finished by then (a busy machine, a scope
// stopped by a debugger) is not simply killed, which would leave what moved
// away running on under init: the supervisor first kills everything below
// it (kill_everything_below), then its group. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "process/child.h"
#include "process/command.h"

namespace talix::process {

// What a scope asked to end may need beyond its grace: its SIGKILL rounds
// and the reaping, on a busy machine.
inline constexpr std::chrono::milliseconds SCOPE_EXIT_MARGIN{1500};

// How long a supervisor waits for a scope with `grace`, asked to end, to
// exit by itself.
[[nodiscard]] constexpr std::chrono::milliseconds scope_stop_wait(std::chrono::milliseconds grace) {
    return grace + SCOPE_EXIT_MARGIN;
}

// Where the scope program is: the one given here (tests run from their own
// folders), else lib/talix-os/talix-seat-scope beside the running program's
// folder (bin/ installed, src/ in the build tree). None when it is missing;
// the tool then leads its group itself, as before the scope existed.
void set_scope_program(std::filesystem::path program);
[[nodiscard]] std::optional<std::filesystem::path> scope_program();

// `command` run through the scope program with `grace`, or unchanged when
// there is none (`scoped` says which). Fails with spawn()'s text when the
// tool's program cannot be found.
struct ScopedCommand {
    Command command;
    bool scoped = false;
};
[[nodiscard]] Result<ScopedCommand> in_scope(const Command& command, std::chrono::milliseconds grace);

// SIGKILL to every process below `scope` (a scope that has not exited),
// moved away or not, in rounds until nothing new is found below it; then
// waits up to `settle` for what was killed to be gone. While the scope
// lives, what loses its parent below it stays below it, and what has been
// sent SIGKILL cannot fork, so nothing escapes, however slow the machine.
void kill_everything_below(pid_t scope, std::chrono::milliseconds settle = std::chrono::milliseconds(5000));

// Stops `child`, a scope started from in_scope(): SIGTERM to its group, up
// to `wait` for the scope to exit by itself; if it has not,
// kill_everything_below() it; then SIGKILL to the group and the reaping.
[[nodiscard]] Result<ExitStatus> stop_scope(Child& child, std::chrono::milliseconds wait);

}  // namespace talix::process
