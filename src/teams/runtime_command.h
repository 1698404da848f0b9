// How a Teams seat's coding-agent tool is found and started: the executable
// on this computer, the exact command line of each of the four runtime kinds,
// the remote form that runs the same line through `ssh` and the remote login
// shell, the shell quoting, the verify command error sentences point to, and
// the seat prompt. Builders only describe processes; nothing is started.
// Reads the process environment (overrides, HOME, PATH); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "process/command.h"
#include "teams/state.h"
#include "teams/task_request.h"

namespace talix::teams {

inline constexpr std::string_view RUNTIME_CLAUDE_CODE = "claude-code";
inline constexpr std::string_view RUNTIME_CODEX = "codex";
inline constexpr std::string_view RUNTIME_GROK_CLI = "grok-cli";
inline constexpr std::string_view RUNTIME_DIZIDO = "dizido";

// A seat's command, not started, with what its line switches off. Claude
// Code and Codex take the prompt on standard input (`standard_input`), never
// in the argument vector; the other kinds have no such form and carry it in
// their arguments.
struct TeamRuntimeCommand {
    process::Command command;
    RuntimeDispatchAuthority authority;
    std::optional<std::string> standard_input;
};

// The executable of a runtime kind on this computer: its override variable
// (TALIX_CLAUDE_BIN, TALIX_CODEX_BIN, TALIX_GROK_BIN, TALIX_DIZIDO_BIN) when it
// names a regular file, else the kind's places under the home folder, else
// its names on PATH; none for an unknown kind or when nothing is found.
[[nodiscard]] std::optional<std::string> resolve_team_runtime_binary(std::string_view kind);

// The seat's command for `prompt`: local (the given executable, else the
// resolver's) or, for a non-blank SSH host, `ssh <host> bash -lc <line>`.
// A local Claude Code command is pointed at the context-compression proxy
// when it answers as ready; `probe_proxy` false leaves that out (the
// authority preview, whose flags come from the arguments alone, so a reply
// never waits on the proxy).
[[nodiscard]] Result<TeamRuntimeCommand> build_team_runtime_command_with_binary(
    const TeamTaskExecutionRequest& request, std::string_view prompt, const std::optional<std::string>& executable,
    bool probe_proxy = true);

// One single-quoted POSIX shell word.
[[nodiscard]] std::string shell_quote(std::string_view text);

// "claude auth status", "codex login status", "grok models", else
// "dizido auth list".
[[nodiscard]] std::string_view runtime_verify_command(std::string_view kind);

// The seat prompt: the fixed preamble, the seat's team, seat, runtime, role
// contract, working folder and instruction.
[[nodiscard]] std::string snapshot_prompt(const TeamTaskExecutionRequest& request);

// Sentences of the builder.
inline constexpr std::string_view NO_ADAPTER =
    "Teams does not have a proven execution adapter for this runtime. Choose a ready Claude Code, Codex, Grok CLI, or "
    "Dizido seat and try again.";
inline constexpr std::string_view NO_VALID_MODEL =
    "The selected Teams seat has no valid model. Choose a model for the seat, then retry; TALIX will not silently "
    "substitute one.";
inline constexpr std::string_view NO_WORKING_DIRECTORY =
    "The task working directory does not exist. Choose an existing project folder and try again.";
inline constexpr std::string_view INVALID_SSH_TARGET =
    "The selected runtime host is not a valid SSH target. Fix the machine SSH host and try again.";

}  // namespace talix::teams
