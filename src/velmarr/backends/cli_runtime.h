// The exact command lines of Claude Code, Codex and Grok CLI turns: argument
// lists (bypass flags, or the governed rewrite with a launch mode), the model
// names the tools know, the thread-continuity switch, the prepared child with
// its working folder and environment, and the Codex identity file. Pure
// functions apart from the environment reads and the identity file; any
// thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "process/command.h"
#include "velmarr/backends/models.h"

namespace talix::velmarr {

// How far a governed launch may reach: read only, the workspace, or all.
enum class LaunchMode { ReadOnly, Workspace, Full };

// The model name Claude Code is given: "opus", "fable", "sonnet", "haiku"
// for the four Claude ids (exact); every other id unchanged.
[[nodiscard]] std::string cli_model(std::string_view model_id);

// Grok CLI: "-p <prompt>", plain output, bypassed permissions, no
// sub-agents, the model ("grok-4.5" only when asked exactly, else
// "grok-4.6"), the identity pin as rules, and 240 turns for grok-4.6.
[[nodiscard]] std::vector<std::string> grok_cli_launch_args(std::string_view model, std::string_view prompt);

namespace cli_runtime {

// Claude Code or Codex turn arguments; `model` is used as given.
[[nodiscard]] std::vector<std::string> turn_args(RuntimeKind kind, std::string_view model,
                                                 const std::optional<std::string>& native_session_id,
                                                 bool keep_native_session, std::optional<LaunchMode> launch_mode);

// The first "project_doc_max_bytes=" argument set to `n`; the rest as given.
[[nodiscard]] std::vector<std::string> with_codex_project_doc_max_bytes(std::vector<std::string> args,
                                                                        std::size_t n);

// True when TALIX_VELMARR_NATIVE_THREAD_CONTINUITY, trimmed, is exactly "1",
// "yes" or "true". Read afresh on every call.
struct ThreadPolicy {
    [[nodiscard]] static bool active();
};

// The Codex identity file's content and byte limit, or none when suppressed.
[[nodiscard]] std::optional<std::pair<std::string, std::size_t>> codex_identity_for_surface(bool suppress,
                                                                                            std::string_view identity);

// Writes `content` to folder/AGENTS.md unless it already holds exactly that
// (false). A link there is refused when opening ("AGENTS.md in the Velmarr
// launch directory is a symlink; refusing to write through it"), so the file
// it points to is never read or written.
[[nodiscard]] Result<bool> write_codex_identity_agents_md(const std::filesystem::path& folder,
                                                          std::string_view content);

// Phone-run agents' argument lists and working folder.
[[nodiscard]] std::vector<std::string> paired_agent_turn_args_with(const std::optional<std::string>& native_session_id,
                                                                   std::string_view system_prompt,
                                                                   bool thinking_display);
[[nodiscard]] std::vector<std::string> paired_codex_turn_args(const std::optional<std::string>& native_session_id,
                                                              const std::optional<std::string>& developer_instructions);
[[nodiscard]] std::filesystem::path paired_agent_working_directory(const std::filesystem::path& base,
                                                                   const std::optional<std::string>& requested);
// Five hyphen-separated groups of 8, 4, 4, 4 and 12 ASCII hex digits.
[[nodiscard]] bool valid_native_session_id(std::string_view id);

}  // namespace cli_runtime

// A prepared Claude Code or Codex turn child (not started): `program` with
// the turn arguments, `working_folder`, TALIX_SESSION_ID and TALIX_JOB_DIR,
// and, for Claude Code, the context-compression proxy when it is ready.
[[nodiscard]] process::Command build_turn_command_with_binary(
    const std::string& program, RuntimeKind kind, std::string_view model,
    const std::optional<std::string>& native_session_id, const std::filesystem::path& working_folder,
    std::string_view session_id, const std::filesystem::path& job_folder, std::optional<LaunchMode> launch_mode,
    bool codex_identity_in_use, std::size_t project_doc_max_bytes);

// As build_turn_command_with_binary with the program found by
// resolve_binary and no native session; "<runtime id> CLI is not installed
// or not on PATH." when there is none.
[[nodiscard]] Result<process::Command> build_turn_command(RuntimeKind kind, std::string_view model,
                                                          const std::filesystem::path& working_folder,
                                                          std::string_view session_id,
                                                          const std::filesystem::path& job_folder,
                                                          std::optional<LaunchMode> launch_mode,
                                                          bool codex_identity_in_use,
                                                          std::size_t project_doc_max_bytes);

// The child of a session's turn or model switch, before the prompt: the job
// folder under `state_folder` is made first; the child works in the
// target's local folder (a local project, or a remote session's local copy)
// or else in `state_folder`. Grok CLI carries the prompt in its arguments;
// Claude Code and Codex read it from standard input. Errors: the job
// folder's, "grok-cli CLI is not installed or not on PATH.", "<runtime id>
// CLI is not installed or not on PATH.".
[[nodiscard]] Result<process::Command> build_session_command_for_prompt(
    RuntimeKind kind, std::string_view model, const std::optional<std::filesystem::path>& target_local_folder,
    std::string_view session_id, const std::filesystem::path& state_folder, std::string_view prompt);

}  // namespace talix::velmarr
