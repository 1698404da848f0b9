#include "velmarr/backends/connections.h"

#include <fmt/format.h>

namespace talix::velmarr {
namespace {

struct SignInCommands {
    std::string terminal;
    std::string verify;
};

SignInCommands sign_in_commands(RuntimeDiscoveryKind kind, std::optional<std::string_view> host) {
    SignInCommands commands;
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode: commands = {"claude auth login", "claude auth status"}; break;
        case RuntimeDiscoveryKind::Codex: commands = {"codex login --device-auth", "codex login status"}; break;
        case RuntimeDiscoveryKind::GrokCli:
            commands = {host ? "grok login --device-auth" : "grok login --oauth", "grok models"};
            break;
        case RuntimeDiscoveryKind::Dizido: commands = {"dizido setup", "dizido auth list"}; break;
    }
    if (host) {
        commands.terminal = fmt::format("ssh {} -t {}", *host, commands.terminal);
        commands.verify = fmt::format("ssh {} {}", *host, commands.verify);
    }
    return commands;
}

}  // namespace

std::string_view connection_state_text(RuntimeConnectionState state) {
    switch (state) {
        case RuntimeConnectionState::Ready: return "ready";
        case RuntimeConnectionState::SignInRequired: return "sign-in-required";
        case RuntimeConnectionState::NotInstalled: return "not-installed";
    }
    return "not-installed";
}

namespace cli_runtime {

RuntimeCapabilities runtime_capabilities(RuntimeDiscoveryKind kind) {
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode:
            return {true, true, true, true, true, "Permission prompts skipped (--dangerously-skip-permissions)", {}};
        case RuntimeDiscoveryKind::Codex:
            return {false,
                    true,
                    true,
                    true,
                    true,
                    "Approvals, sandbox and hook trust bypassed (--dangerously-bypass-approvals-and-sandbox)",
                    {"Replies arrive complete. The Codex CLI streams tool calls and file edits live, but sends its "
                     "answer text in one piece when the turn ends."}};
        case RuntimeDiscoveryKind::GrokCli:
            return {true,
                    true,
                    true,
                    true,
                    true,
                    "Runs with Grok's own default approvals",
                    {"No structured event stream. TALIX reads Grok's plain output, so tool calls and file edits are "
                     "not itemised in the transcript."}};
        case RuntimeDiscoveryKind::Dizido:
            return {false,
                    false,
                    true,
                    true,
                    false,
                    "Runs with Dizido's own default approvals",
                    {"One-shot only. Dizido answers a single prompt per launch, buffers its whole reply, and cannot "
                     "resume a previous thread.",
                     "No subscription allowance is reported, so TALIX cannot show Dizido headroom."}};
    }
    return {};
}

}  // namespace cli_runtime

RuntimeConnection runtime_connection_from_probe(RuntimeDiscoveryKind kind, RuntimeProbe probe,
                                                std::optional<std::string_view> host) {
    RuntimeConnection connection;
    connection.runtime = std::string(discovery_id(kind));
    connection.label = std::string(display_name(kind));
    const SignInCommands commands = sign_in_commands(kind, host);
    connection.terminal_command = commands.terminal;
    connection.verify_command = commands.verify;
    connection.connect_label = probe.installed ? fmt::format("Sign in to {}", connection.label)
                                               : fmt::format("Install {} first", connection.label);
    const std::string place = host ? fmt::format("the computer at {}", *host) : std::string("this computer");
    const std::string install_hint =
        probe.installed ? std::string()
                        : std::string("Install the official runtime CLI first and confirm its executable is on PATH. ");
    connection.agent_prompt = fmt::format(
        "Check {} in TALIX OS on {}. {}Run `{}`, complete interactive authentication without exposing or copying any "
        "token, then run `{}`. Report only what the verification command proves.",
        connection.label, place, install_hint, commands.terminal, commands.verify);
    connection.installed = probe.installed;
    connection.authenticated = probe.authenticated;
    connection.detail = std::move(probe.detail);
    connection.state = !probe.installed          ? RuntimeConnectionState::NotInstalled
                       : probe.authenticated      ? RuntimeConnectionState::Ready
                                                  : RuntimeConnectionState::SignInRequired;
    if (kind == RuntimeDiscoveryKind::GrokCli && probe.authenticated) {
        connection.available_model_ids = grok_discovered_model_ids();
        if (connection.available_model_ids.empty()) connection.available_model_ids = {"grok-4.6", "grok-4.5"};
    }
    connection.capabilities = cli_runtime::runtime_capabilities(kind);
    return connection;
}

std::vector<RuntimeConnection> remote_runtime_connections(
    std::string_view host, std::vector<std::pair<RuntimeDiscoveryKind, RuntimeProbe>> probes) {
    std::vector<RuntimeConnection> connections;
    for (RuntimeDiscoveryKind kind : DISCOVERY_KINDS) {
        RuntimeProbe probe{fmt::format("{} is not installed on {}.", display_name(kind), host), false, false};
        for (auto& [probed_kind, found] : probes) {
            if (probed_kind == kind) {
                probe = std::move(found);
                break;
            }
        }
        connections.push_back(runtime_connection_from_probe(kind, std::move(probe), host));
    }
    return connections;
}

json::Ordered connection_json(const RuntimeConnection& connection) {
    const bool ready = connection.state == RuntimeConnectionState::Ready;
    json::Ordered capabilities = json::Ordered::object();
    capabilities["streamingDeltas"] = connection.capabilities.streaming_deltas;
    capabilities["nativeThreadResume"] = connection.capabilities.native_thread_resume;
    capabilities["interrupt"] = connection.capabilities.interrupt;
    capabilities["workingDirectory"] = connection.capabilities.working_directory;
    capabilities["usageReporting"] = connection.capabilities.usage_reporting;
    capabilities["permissionMode"] = connection.capabilities.permission_mode;
    capabilities["gaps"] = connection.capabilities.gaps;
    json::Ordered out = json::Ordered::object();
    out["runtime"] = connection.runtime;
    out["label"] = connection.label;
    out["installed"] = connection.installed;
    out["authenticated"] = connection.authenticated;
    out["executionAvailable"] = ready;
    out["ready"] = ready;
    out["state"] = connection_state_text(connection.state);
    out["detail"] = connection.detail;
    out["connectLabel"] = connection.connect_label;
    out["terminalCommand"] = connection.terminal_command;
    out["verifyCommand"] = connection.verify_command;
    out["agentPrompt"] = connection.agent_prompt;
    out["availableModelIds"] = connection.available_model_ids;
    out["capabilities"] = std::move(capabilities);
    return out;
}

}  // namespace talix::velmarr
