// Runtime connections built from probes, here and on another computer.
#include "velmarr/backends/connections.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talix::velmarr {
namespace connections_test {

TEST(RuntimeConnections, StateCommandsAndPromptFromTheProbe) {
    remember_grok_model_ids({});
    struct Case {
        std::string name;
        RuntimeDiscoveryKind kind;
        RuntimeProbe probe;
        std::optional<std::string> host;
        std::string state;
        std::string connect;
        std::string terminal;
        std::string verify;
        std::vector<std::string> models;
    };
    const std::vector<Case> cases = {
        {"claude ready", RuntimeDiscoveryKind::ClaudeCode, {"d", true, true}, std::nullopt, "ready",
         "Sign in to Claude Code", "claude auth login", "claude auth status", {}},
        {"codex signed out", RuntimeDiscoveryKind::Codex, {"d", true, false}, std::nullopt, "sign-in-required",
         "Sign in to Codex", "codex login --device-auth", "codex login status", {}},
        {"grok here, no remembered models", RuntimeDiscoveryKind::GrokCli, {"d", true, true}, std::nullopt, "ready",
         "Sign in to Grok CLI", "grok login --oauth", "grok models", {"grok-4.6", "grok-4.5"}},
        {"grok remote, signed out", RuntimeDiscoveryKind::GrokCli, {"d", true, false}, "ada@box", "sign-in-required",
         "Sign in to Grok CLI", "ssh ada@box -t grok login --device-auth", "ssh ada@box grok models", {}},
        {"dizido missing", RuntimeDiscoveryKind::Dizido, {"d", false, false}, std::nullopt, "not-installed",
         "Install Dizido first", "dizido setup", "dizido auth list", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RuntimeConnection connection = runtime_connection_from_probe(
            c.kind, c.probe, c.host ? std::optional<std::string_view>(*c.host) : std::nullopt);
        const json::Ordered out = connection_json(connection);
        EXPECT_EQ(out["state"], c.state);
        EXPECT_EQ(out["ready"], c.state == "ready");
        EXPECT_EQ(out["executionAvailable"], c.state == "ready");
        EXPECT_EQ(out["connectLabel"], c.connect);
        EXPECT_EQ(out["terminalCommand"], c.terminal);
        EXPECT_EQ(out["verifyCommand"], c.verify);
        EXPECT_EQ(out["availableModelIds"].get<std::vector<std::string>>(), c.models);
    }

    remember_grok_model_ids({"grok-4.5"});
    EXPECT_EQ(runtime_connection_from_probe(RuntimeDiscoveryKind::GrokCli, {"d", true, true}, std::nullopt)
                  .available_model_ids,
              std::vector<std::string>{"grok-4.5"});
    EXPECT_TRUE(runtime_connection_from_probe(RuntimeDiscoveryKind::GrokCli, {"d", true, false}, std::nullopt)
                    .available_model_ids.empty());
    remember_grok_model_ids({});

    const RuntimeConnection missing =
        runtime_connection_from_probe(RuntimeDiscoveryKind::Codex, {"Codex is not installed.", false, false}, std::nullopt);
    EXPECT_EQ(missing.agent_prompt,
              "Check Codex in TALIX OS on this computer. Install the official runtime CLI first and confirm its "
              "executable is on PATH. Run `codex login --device-auth`, complete interactive authentication without "
              "exposing or copying any token, then run `codex login status`. Report only what the verification "
              "command proves.");
}

TEST(RuntimeConnections, KeyOrderAndCapabilities) {
    const json::Ordered out =
        connection_json(runtime_connection_from_probe(RuntimeDiscoveryKind::Dizido, {"x", true, true}, std::nullopt));
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"runtime", "label", "installed", "authenticated", "executionAvailable",
                                              "ready", "state", "detail", "connectLabel", "terminalCommand",
                                              "verifyCommand", "agentPrompt", "availableModelIds", "capabilities"}));
    EXPECT_EQ(out["capabilities"].dump(),
              R"({"streamingDeltas":false,"nativeThreadResume":false,"interrupt":true,"workingDirectory":true,)"
              R"("usageReporting":false,"permissionMode":"Runs with Dizido's own default approvals","gaps":[)"
              R"("One-shot only. Dizido answers a single prompt per launch, buffers its whole reply, and cannot resume a previous thread.",)"
              R"("No subscription allowance is reported, so TALIX cannot show Dizido headroom."]})");
}

TEST(RuntimeConnections, RemoteHostListsAllFourInOrder) {
    auto connections = remote_runtime_connections("box", {{RuntimeDiscoveryKind::Codex, {"Codex is installed and signed in on box.", true, true}}});
    ASSERT_EQ(connections.size(), 4u);
    EXPECT_EQ(connections[0].runtime, "claude-code");
    EXPECT_EQ(connections[0].detail, "Claude Code is not installed on box.");
    EXPECT_EQ(connections[1].state, RuntimeConnectionState::Ready);
    EXPECT_EQ(connections[3].label, "Dizido");
    EXPECT_EQ(connections[3].detail, "Dizido is not installed on box.");
    EXPECT_EQ(connections[3].state, RuntimeConnectionState::NotInstalled);
    EXPECT_EQ(connections[3].terminal_command, "ssh box -t dizido setup");
    EXPECT_NE(connections[3].agent_prompt.find("on the computer at box. Install"), std::string::npos);
}

}  // namespace connections_test
}  // namespace talix::velmarr
