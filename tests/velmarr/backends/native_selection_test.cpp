// The native routes' rules: the model of a coding-agent route, the provider's
// model, the availability sentences and the picker's entries.
#include "velmarr/backends/commands/native_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talix::velmarr {
namespace native_selection_test {

using ruvek::model_catalog::ProviderModel;
using ruvek::types::RuvekProviderState;

TEST(NativeRuntimeModel, ExplicitModelOfTheRuntimeOnly) {
    struct Case {
        std::string runtime;
        std::optional<std::string> model;
        std::string expected;  // the model, or the error sentence
    };
    const std::string explicit_model = "Choose an explicit Velmarr model before sending.";
    const std::string unsupported = "Unsupported Velmarr model route.";
    const std::string unlisted = "The selected model was not listed by this runtime. Refresh the model catalog.";
    const std::vector<Case> cases = {
        {"claude-code", "claude-opus-5", "claude-opus-5"},
        {"codex", "gpt-5.6-luna", "gpt-5.6-luna"},
        {"grok-cli", "grok-4.5", "grok-4.5"},
        {"claude-code", std::nullopt, explicit_model},
        {"claude-code", "   ", explicit_model},
        {"no-such-runtime", " \t", explicit_model},  // the model is looked at first
        {"provider", "gpt-5.6-luna", unsupported},
        {"dizido", "claude-fable-5", unsupported},
        {"Codex", "gpt-5.6-luna", unsupported},
        {"codex", "claude-fable-5", unlisted},
        {"claude-code", " claude-opus-5", unlisted},  // not trimmed
        {"claude-code", "Claude-Opus-5", unlisted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime + " / " + c.model.value_or("<none>"));
        const auto result = selected_native_runtime_model(c.runtime, c.model);
        EXPECT_EQ(result ? *result : result.error(), c.expected);
    }
    EXPECT_EQ(native_runtime_label("grok-cli"), "Grok CLI");
    EXPECT_EQ(native_runtime_label("dizido"), "Dizido");
    EXPECT_EQ(native_runtime_label("provider"), "selected");
}

TEST(NativeRuntimeAvailability, OneSentencePerProbeState) {
    const RuntimeProbe missing{"", false, false};
    const RuntimeProbe signed_out{"", true, false};
    const RuntimeProbe ready{"", true, true};
    EXPECT_EQ(native_runtime_availability_error(RuntimeDiscoveryKind::Codex, missing, true),
              "native_runtime_user_error:Codex is not installed or not on PATH. Install the official CLI, then run "
              "`codex login status` to verify it.");
    EXPECT_EQ(native_runtime_availability_error(RuntimeDiscoveryKind::GrokCli, signed_out, true),
              "native_runtime_user_error:Grok CLI is installed but not signed in. Run `grok login --oauth`, then "
              "verify with `grok models`.");
    EXPECT_EQ(native_runtime_availability_error(RuntimeDiscoveryKind::Dizido, ready, false),
              "native_runtime_user_error:Dizido is installed and signed in, but this TALIX build can only detect it; "
              "execution routing is not available yet.");
    EXPECT_EQ(native_runtime_availability_error(RuntimeDiscoveryKind::ClaudeCode, ready, true), std::nullopt);
}

TEST(NativeRuntimeOptions, CodingEntriesFollowTheirProbes) {
    const auto claude = coding_runtime_option(RuntimeDiscoveryKind::ClaudeCode, {"", false, false}, {});
    EXPECT_EQ(native_runtime_option_json(claude).dump(),
              R"({"id":"claude-code","label":"Claude Code","installed":false,"signedIn":false,)"
              R"("executionAvailable":true,"ready":false,"state":"not-installed","detail":"Claude Code is not )"
              R"(installed or not on PATH. Install the official CLI, then run `claude auth status` to verify it.",)"
              R"("fixCommand":"claude auth login","verifyCommand":"claude auth status","modelId":"claude-fable-5",)"
              R"("modelLabel":"Fable 5.1"})");

    const auto codex = coding_runtime_option(RuntimeDiscoveryKind::Codex, {"", true, false}, {});
    EXPECT_EQ(codex.state, "sign-in-required");
    EXPECT_EQ(codex.model_id, "gpt-5.6-ziz");
    EXPECT_EQ(codex.detail, "Codex is installed but not signed in. Run `codex login --device-auth`, then verify with "
                            "`codex login status`.");

    // Grok CLI offers models only when ready: the remembered ones, else both.
    const auto grok_out = coding_runtime_option(RuntimeDiscoveryKind::GrokCli, {"", true, false}, {"grok-4.5"});
    EXPECT_EQ(grok_out.model_id, std::nullopt);
    EXPECT_FALSE(native_runtime_option_json(grok_out).contains("availableModelIds"));
    const auto grok_default = coding_runtime_option(RuntimeDiscoveryKind::GrokCli, {"", true, true}, {});
    EXPECT_EQ(grok_default.state, "ready");
    EXPECT_EQ(grok_default.detail, "Velmarr can run on Grok CLI with the same identity and memory.");
    EXPECT_EQ(grok_default.model_label, "Grok 4.6");
    EXPECT_EQ(grok_default.available_model_ids, (std::vector<std::string>{"grok-4.6", "grok-4.5"}));
    const auto grok_found = coding_runtime_option(RuntimeDiscoveryKind::GrokCli, {"", true, true}, {"grok-4.5"});
    EXPECT_EQ(grok_found.available_model_ids, (std::vector<std::string>{"grok-4.5"}));

    const auto dizido = coding_runtime_option(RuntimeDiscoveryKind::Dizido, {"", true, true}, {"grok-4.6"});
    EXPECT_EQ(dizido.state, "ready");
    EXPECT_EQ(dizido.model_id, std::nullopt);
    EXPECT_EQ(dizido.fix_command, "dizido setup");
    EXPECT_EQ(dizido.verify_command, "dizido auth list");
}

TEST(NativeRuntimeOptions, ProviderEntryStates) {
    RuvekProviderState verified{true, "OpenAI", "api_key", "verified", true, "gpt-4.1", std::nullopt};
    const std::vector<ProviderModel> models = {ProviderModel{.model_id = "gpt-4.1", .label = "GPT-4.1"}};

    struct Case {
        std::string name;
        RuvekProviderState state;
        bool client_builds;
        std::string expected_state;
        bool installed;
    };
    RuvekProviderState oauth_broken = verified;
    oauth_broken.method = "oauth";
    RuvekProviderState unavailable = verified;
    unavailable.assistant_available = false;
    RuvekProviderState unverified = verified;
    unverified.status = "Verified";
    RuvekProviderState unconfigured{false, "  ", "", "needs_setup", false, "gpt-4.1", std::nullopt};
    const std::vector<Case> cases = {
        {"ready", verified, true, "ready", true},
        {"credentials gone", verified, false, "not-configured", true},
        {"oauth credentials gone", oauth_broken, false, "reconnect-required", true},
        {"not for the assistant", unavailable, true, "not-configured", true},
        {"status case differs", unverified, true, "not-configured", true},
        {"nothing configured", unconfigured, true, "not-configured", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto option = provider_runtime_option(c.state, models, c.client_builds);
        EXPECT_EQ(option.state, c.expected_state);
        EXPECT_EQ(option.installed, c.installed);
        EXPECT_EQ(option.signed_in, c.expected_state == "ready");
        EXPECT_EQ(option.ready, c.expected_state == "ready");
        EXPECT_TRUE(option.execution_available);
        EXPECT_EQ(option.fix_command, "Open Settings > AI Provider and connect the provider again.");
    }
    const auto ready = provider_runtime_option(verified, models, true);
    EXPECT_EQ(ready.detail, "Velmarr can run directly on OpenAI.");
    EXPECT_EQ(ready.model_label, "GPT-4.1");
    // Regression: the route offered only the account's model, which a
    // selection refuses when the provider did not list it, so the picker
    // had no model the route takes.
    RuvekProviderState unlisted_default = verified;
    unlisted_default.model = "openai/gpt-4.1-mini";
    const std::vector<ProviderModel> listed = {
        ProviderModel{.model_id = "gpt-5.4", .label = "GPT-5.4", .supported_auth_modes = {"api_key"}},
        ProviderModel{.model_id = "hidden", .label = "Hidden", .supported_auth_modes = {"api_key"}, .selectable = false},
        ProviderModel{.model_id = "oauth-only", .label = "OAuth only", .supported_auth_modes = {"oauth"}},
    };
    const auto offered = provider_runtime_option(unlisted_default, listed, true);
    EXPECT_EQ(offered.model_id, "openai/gpt-4.1-mini");
    EXPECT_EQ(offered.available_model_ids, std::vector<std::string>{"gpt-5.4"});
    const auto blank = provider_runtime_option(unconfigured, {}, false);
    EXPECT_EQ(blank.label, "Connected provider");
    EXPECT_EQ(blank.model_label, "gpt-4.1") << "a model the list lacks is its own label";
    EXPECT_EQ(blank.detail, "Velmarr needs a connected AI provider. Open Settings to connect and verify one.");
    EXPECT_EQ(provider_runtime_option(oauth_broken, models, false).detail,
              "Velmarr's connected provider OAuth session is no longer usable. Reconnect it in Settings and try "
              "again. No API-key fallback was attempted.");
}

TEST(NativeProviderModel, ChatGptSignInMovesOffTheRetiredDefault) {
    RuvekProviderState chatgpt{true, "OpenAI Codex", "oauth", "oauth_connected", true, "OpenAI/GPT-4.1-Mini",
                               std::nullopt};
    EXPECT_EQ(native_provider_model(chatgpt), "gpt-5.6-luna");
    RuvekProviderState api_key = chatgpt;
    api_key.method = "api_key";
    EXPECT_EQ(native_provider_model(api_key), "OpenAI/GPT-4.1-Mini");
    RuvekProviderState other = chatgpt;
    other.provider = "Anthropic";
    EXPECT_EQ(native_provider_model(other), "OpenAI/GPT-4.1-Mini");

    // A requested model must be in the catalog; a blank one is no request.
    const std::vector<ProviderModel> models = {
        ProviderModel{.model_id = "gpt-5.6-luna", .label = "Luna", .supported_auth_modes = {"oauth"}}};
    EXPECT_EQ(native_provider_selected_model(chatgpt, models, std::string("  gpt-5.6-luna ")).value_or("?"),
              "gpt-5.6-luna");
    EXPECT_EQ(native_provider_selected_model(chatgpt, models, std::string(" ")).value_or("?"), "gpt-5.6-luna");
    EXPECT_EQ(native_provider_selected_model(chatgpt, models, std::nullopt).value_or("?"), "gpt-5.6-luna");
    const auto refused = native_provider_selected_model(chatgpt, models, std::string("gpt-unknown"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("'gpt-unknown' is not available"), std::string::npos) << refused.error();
}

}  // namespace native_selection_test
}  // namespace talix::velmarr
