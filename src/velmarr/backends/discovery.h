// Finding the coding-agent tools the user installed (Claude Code, Codex,
// Grok CLI, Dizido) and asking each, with one short-lived child process,
// whether it is signed in. The searches read only the environment and the
// file system; the probes block for at most a few seconds, so call them only
// on threads that may block. No state of its own; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmarr/backends/models.h"

namespace talix::velmarr {

// The runtimes that can be discovered: the three RuntimeKinds in their order,
// then Dizido, which is probed and shown but runs no session turns.
enum class RuntimeDiscoveryKind { ClaudeCode, Codex, GrokCli, Dizido };

inline constexpr RuntimeDiscoveryKind DISCOVERY_KINDS[] = {RuntimeDiscoveryKind::ClaudeCode,
                                                           RuntimeDiscoveryKind::Codex, RuntimeDiscoveryKind::GrokCli,
                                                           RuntimeDiscoveryKind::Dizido};

// "Claude Code", "Codex", "Grok CLI", "Dizido".
[[nodiscard]] std::string_view display_name(RuntimeDiscoveryKind kind);
// "claude-code", "codex", "grok-cli", "dizido".
[[nodiscard]] std::string_view discovery_id(RuntimeDiscoveryKind kind);
[[nodiscard]] RuntimeDiscoveryKind discovery_kind(RuntimeKind kind);

struct RuntimeProbe {
    std::string detail;
    bool installed = false;
    bool authenticated = false;
};

// How long a probe's child may run before it is stopped and counts as not
// signed in.
inline constexpr std::chrono::seconds SIGN_IN_PROBE_DEADLINE{3};
inline constexpr std::chrono::seconds DISCOVERY_PROBE_DEADLINE{5};

namespace cli_runtime {
// Candidate paths outside the search path: for Claude Code
// home/.local/bin/claude.exe and home/.local/bin/claude; for Codex
// $NVM_SYMLINK/codex.cmd; nothing else.
[[nodiscard]] std::vector<std::string> well_known_paths(RuntimeKind kind, std::optional<std::string_view> home);
// The first folder of `search_path` (colon-separated) holding one of `names`
// as an existing regular file (links followed), folder by folder.
[[nodiscard]] std::optional<std::string> resolve_binary_in(std::string_view search_path,
                                                           const std::vector<std::string>& names);
}  // namespace cli_runtime

// Program of a runtime: its override variable (TALIX_VELMARR_CLAUDE_BIN,
// TALIX_VELMARR_CODEX_BIN) when it names an existing file, then the
// well-known paths, then PATH. Grok CLI is found as resolve_discovery_binary.
[[nodiscard]] std::optional<std::string> resolve_binary(RuntimeKind kind);
[[nodiscard]] std::optional<std::string> resolve_codex_binary();
// Program of Grok CLI (TALIX_GROK_BIN, ~/.grok/bin, PATH "grok") or Dizido
// (TALIX_DIZIDO_BIN, ~/.local/bin/mason, ~/.local/bin/dizido, the agent's
// virtual environment, PATH "dizido"); none for the other kinds.
[[nodiscard]] std::optional<std::string> resolve_discovery_binary(RuntimeDiscoveryKind kind);

// Claude Code ("auth status") and Codex ("login status"): signed in when the
// status command exits 0 within 3 seconds. Grok CLI goes to
// probe_detectable_runtime.
[[nodiscard]] RuntimeProbe probe_runtime(RuntimeKind kind);
// Grok CLI ("models": its phrases and model ids, which are remembered) and
// Dizido ("auth list": a usable "#" profile line), each within 5 seconds;
// Claude Code and Codex go to probe_runtime.
[[nodiscard]] RuntimeProbe probe_detectable_runtime(RuntimeDiscoveryKind kind);
// "claude", "codex", "grok" (exactly): (installed, signed in); else none.
[[nodiscard]] std::optional<std::pair<bool, bool>> probe_paired_runtime(std::string_view phone_id);

// The one sentence about a runtime, on `host` when given; the profile count
// only when known.
[[nodiscard]] std::string runtime_probe_detail(RuntimeDiscoveryKind kind, std::optional<std::string_view> host,
                                               bool installed, bool signed_in, std::optional<std::size_t> profiles);

// Signed in as Grok CLI's "models" output shows it, with the model ids it
// listed.
struct GrokModelsReading {
    bool signed_in = false;
    std::vector<std::string> model_ids;
};
[[nodiscard]] GrokModelsReading read_grok_models_output(std::string_view output);
// True when a line of Dizido's "auth list" output names a usable profile.
[[nodiscard]] bool dizido_auth_list_signed_in(std::string_view output);
// 1 plus the profile folders under home/.dizido/profiles when home/.dizido
// is a folder; else none.
[[nodiscard]] std::optional<std::size_t> dizido_profile_count(std::optional<std::string_view> home);

}  // namespace talix::velmarr
