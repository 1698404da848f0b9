// The pieces of a native runtime turn that stand apart from the running
// runtime: the instruction and transcript taken from the caller's messages,
// the child's command for Claude Code, Codex, Grok CLI or Dizido, reading
// the child's output into answer deltas, and the sentences every failure is
// worded as. The launch itself (owned process, resource lease, governed
// sandbox) belongs to the runtime. Any thread; reading blocks until the
// child closes its output.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "dispatcher/record_codec.h"
#include "process/command.h"
#include "velmarr/backends/cli_runtime.h"
#include "velmarr/backends/discovery.h"
#include "velmarr/backends/native_messages.h"

namespace talix::velmarr {

// The discovery kind of a native runtime id; the user-error sentence
// "Velmarr does not recognize the selected runtime. ..." for any other id.
[[nodiscard]] Result<RuntimeDiscoveryKind> native_runtime_kind(std::string_view runtime_id);

// The child of one native runtime turn, before sandboxing and launch.
struct NativeRuntimeCommand {
    RuntimeDiscoveryKind kind = RuntimeDiscoveryKind::ClaudeCode;
    process::Command command;
    // Claude Code and Codex read the prompt from standard input; Grok CLI
    // and Dizido take it as an argument.
    bool prompt_on_stdin = false;
};

// Builds the command in `working_folder` for `runtime_id`: the model
// checked for the route, Codex with its identity file written there first,
// the job folder named after the conversation (one path component only),
// Grok CLI with its launch arguments, Dizido with "-z" and the prompt.
// `probe` words a missing Grok CLI or Dizido program. Claude Code and Codex
// run in `launch_mode` when the account's policy gives one.
[[nodiscard]] Result<NativeRuntimeCommand> build_native_runtime_command(
    RuntimeDiscoveryKind kind, const std::optional<std::string>& model_id, std::string_view prompt,
    const std::filesystem::path& working_folder, std::string_view conversation_id, const RuntimeProbe& probe,
    std::optional<LaunchMode> launch_mode = std::nullopt);

// What a finished child printed.
struct NativeRuntimeOutput {
    std::string answer;        // the parser's captured text, or the trimmed output
    std::string parser_error;  // empty when none
    bool read_failed = false;
    std::string read_error;
};

// Reads the child's standard output: Claude Code and Codex through the
// stream parser, each newly captured piece passed to `delta` as it arrives;
// Grok CLI and Dizido whole, trimmed and passed once, even when empty.
[[nodiscard]] NativeRuntimeOutput read_native_runtime_output(RuntimeDiscoveryKind kind, UniqueFd stdout_fd,
                                                             std::string_view conversation_id,
                                                             const std::filesystem::path& working_folder,
                                                             const std::function<void(std::string_view)>& delta);

// The sentence a runtime failure is shown as.
[[nodiscard]] std::string native_runtime_error_message(std::string_view runtime_id, std::string_view text);

// The sentence of a child that failed (exit status text, the parser's
// error, standard error already cut); a stop without a recognisable cause
// also writes one "velmarr: ..." line to standard error.
[[nodiscard]] std::string native_turn_failure_message(std::string_view runtime_id, std::string_view exit_status,
                                                      std::string_view parser_error, std::string_view stderr_text);

}  // namespace talix::velmarr
