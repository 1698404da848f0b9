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
// SIGKILL: a SIGKILL any sooner would end the scope before it has stopped
// what moved away, which would then run on under init. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result.h"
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

}  // namespace talix::process
