// What the Velmarr page shows for each coding-agent runtime: its state, the
// commands that sign it in and prove it, a prompt for an agent that does it
// for the user, the models it offers and what it can and cannot do. Computed
// from a probe on every read, never stored; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "velmarr/backends/discovery.h"

namespace talix::velmarr {

enum class RuntimeConnectionState { Ready, SignInRequired, NotInstalled };

// "ready", "sign-in-required", "not-installed".
[[nodiscard]] std::string_view connection_state_text(RuntimeConnectionState state);

namespace cli_runtime {
struct RuntimeCapabilities {
    bool streaming_deltas = false;
    bool native_thread_resume = false;
    bool interrupt = false;
    bool working_directory = false;
    bool usage_reporting = false;
    std::string permission_mode;
    std::vector<std::string> gaps;
};
[[nodiscard]] RuntimeCapabilities runtime_capabilities(RuntimeDiscoveryKind kind);
}  // namespace cli_runtime

struct RuntimeConnection {
    std::string runtime;
    std::string label;
    bool installed = false;
    bool authenticated = false;
    RuntimeConnectionState state = RuntimeConnectionState::NotInstalled;
    std::string detail;
    std::string connect_label;
    std::string terminal_command;
    std::string verify_command;
    std::string agent_prompt;
    std::vector<std::string> available_model_ids;
    cli_runtime::RuntimeCapabilities capabilities;
};

// The connection of a runtime on this computer (no host) or on `host`.
[[nodiscard]] RuntimeConnection runtime_connection_from_probe(RuntimeDiscoveryKind kind, RuntimeProbe probe,
                                                              std::optional<std::string_view> host);

// The four connections of a remote computer, in discovery order; a kind
// without a probe counts as not installed there.
[[nodiscard]] std::vector<RuntimeConnection> remote_runtime_connections(
    std::string_view host, std::vector<std::pair<RuntimeDiscoveryKind, RuntimeProbe>> probes);

// {"runtime", "label", "installed", "authenticated", "executionAvailable",
// "ready", "state", "detail", "connectLabel", "terminalCommand",
// "verifyCommand", "agentPrompt", "availableModelIds", "capabilities"}.
[[nodiscard]] json::Ordered connection_json(const RuntimeConnection& connection);

}  // namespace talix::velmarr
