// The lane commands through the real dispatcher, as the settings panel calls
// them: a new account's two lanes, the update record's bad inputs, a pinned
// route read back, the model listings, and the denial when nobody is signed
// in; plus the live check's verdicts through a real provider client against
// a loopback OpenAI-compatible stand-in.
#include "native_lanes/commands.h"

#include <gtest/gtest.h>

#include "lane_fixture.h"
#include "native_lanes/execution.h"

namespace talix::native_lanes {
namespace commands_test {

using test::Answer;

class LaneCommands : public test::LaneWorkspace {};

TEST_F(LaneCommands, ANewAccountShowsBothLanesFollowingAnUnconnectedCore) {
    const Answer answer = call("read_native_lanes_snapshot");
    ASSERT_TRUE(answer.ok) << answer.error();
    ASSERT_EQ(answer.value.size(), 2u);
    for (const auto& [lane, name] : {std::pair{"node", "TALIX Node"}, std::pair{"zurirorer", "Zurirorer"}}) {
        SCOPED_TRACE(lane);
        const auto& snapshot = answer.value.at(lane);
        EXPECT_EQ(snapshot.at("lane"), lane);
        EXPECT_EQ(snapshot.at("settings").at("providerId"), "inherit");
        EXPECT_EQ(snapshot.at("routeKind"), "follow_core");
        EXPECT_EQ(snapshot.at("inheritRuvek"), true);
        EXPECT_EQ(snapshot.at("models"), json::Value::array());
        EXPECT_EQ(snapshot.at("readiness"), "not_connected");
        EXPECT_EQ(snapshot.at("readinessMessage"),
                  std::string(name) + " has no connected execution provider. Sign in to one under Providers, add its key in Key vault, or "
                  "set up TALIX Core on a coding-agent tool above.");
        EXPECT_EQ(snapshot.at("resolvedRoute"), "Follows TALIX Core: TALIX Core is not connected");
        EXPECT_EQ(snapshot.at("executionCheck"), nullptr);
        EXPECT_EQ(snapshot.at("grokSelectable"), true);
        EXPECT_EQ(snapshot.at("grokConnected"), false);
        EXPECT_EQ(snapshot.at("coreRoute").at("kind"), "none");
        const auto& routes = snapshot.at("routes");
        ASSERT_EQ(routes.size(), 7u);
        const char* order[][2] = {{"runtime", "codex-runtime"}, {"runtime", "claude-code-runtime"}, {"oauth", "openai"},
                                  {"oauth", "grok"},           {"api_key", "openai"},             {"api_key", "grok"},
                                  {"api_key", "openrouter"}};
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(routes[i].at("kind"), order[i][0]);
            EXPECT_EQ(routes[i].at("providerId"), order[i][1]);
            EXPECT_EQ(routes[i].at("state"), "not_connected");
        }
        EXPECT_EQ(routes[2].at("message"),
                  "No OpenAI provider sign-in is connected for this account. Sign in to OpenAI under Providers, then choose "
                  "it here.");
        EXPECT_EQ(routes[6].at("message"),
                  "No OpenRouter api key is connected for this account. Add it in Key vault, then choose it here.");
        std::vector<std::string> keys;
        for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
        EXPECT_EQ(keys.size(), 17u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_settings"), 0) << "a read wrote a row";
}

TEST_F(LaneCommands, TheUpdateRecordIsRefusedBeforeAnythingIsWrittenOrSavedAndReadBack) {
    struct Case {
        const char* name;
        json::Value input;
        const char* error_part;  // nullptr: accepted
    };
    const Case cases[] = {
        {"missing lane", {{"providerId", "openai"}, {"modelId", "m"}}, "missing field `lane`"},
        {"missing providerId", {{"lane", "node"}, {"modelId", "m"}}, "missing field `providerId`"},
        {"missing modelId", {{"lane", "node"}, {"providerId", "openai"}}, "missing field `modelId`"},
        {"lane Node", {{"lane", "Node"}, {"providerId", "inherit"}, {"modelId", ""}}, "unknown variant `Node`"},
        {"array of 2", json::Value::array({"node", "inherit"}), "invalid length 2"},
        {"array of 6", json::Value::array({"node", "inherit", "", nullptr, false, 1}), "invalid length"},
        {"provider sign-in without a model", {{"lane", "zurirorer"}, {"providerId", "OpenAI"}, {"modelId", ""}, {"routeKind", "oauth"}},
         "Choose a OpenAI model before pinning Zurirorer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = call("update_native_lane_settings", {{"input", c.input}});
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
        EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_settings"), 0);
    }

    const Answer saved = call("update_native_lane_settings",
                              {{"input", {{"lane", "zurirorer"}, {"providerId", "OpenAI"}, {"modelId", "gpt-5.1"},
                                          {"routeKind", "oauth"}, {"allowCustomModel", nullptr}}}});
    ASSERT_FALSE(saved.ok) << "null is not a boolean";
    const Answer pinned = call("update_native_lane_settings",
                               {{"input", json::Value::array({"zurirorer", "OpenAI", " gpt-5.1 ", "oauth"})}});
    ASSERT_TRUE(pinned.ok) << pinned.error();
    EXPECT_EQ(pinned.value.at("resolvedRoute"), "Provider sign-in · OpenAI · not connected");
    EXPECT_EQ(pinned.value.at("settings").at("modelId"), "gpt-5.1");
    EXPECT_EQ(pinned.value.at("readinessMessage"),
              "No OpenAI provider sign-in is connected for this account, so Zurirorer cannot run. Sign in to OpenAI "
              "under Providers, or choose Follow TALIX Core to use the route TALIX Core is already on.");
    for (const auto& model : pinned.value.at("models")) {
        const auto& modes = model.at("supportedAuthModes");
        EXPECT_NE(std::find(modes.begin(), modes.end(), "oauth"), modes.end()) << model.dump();
    }
}

TEST_F(LaneCommands, ModelListingsAnswerFromTheRouteWithoutAskingAProvider) {
    const Answer core = call("read_native_lane_provider_models", {{"providerId", "inherit"}, {"refresh", true}});
    ASSERT_TRUE(core.ok) << core.error();
    EXPECT_EQ(core.value, json::Value::array());

    const Answer offline = call("read_native_lane_provider_models",
                                {{"providerId", "grok"}, {"routeKind", nullptr}, {"refresh", true}});
    ASSERT_TRUE(offline.ok) << offline.error();
    EXPECT_FALSE(offline.value.empty()) << "the offline catalog of an unconnected route";

    const Answer refused = call("read_native_lane_provider_models", {{"providerId", "anthropic"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error().starts_with("anthropic is not an execution provider")) << refused.error();

    // A connected route that cannot discover live: the user's refresh fails
    // with the discovery's sentence.
    add_vault_entry("k", "grok", "grok", "api_key", "active", "verified");
    const Answer failed = call("read_native_lane_provider_models",
                               {{"providerId", "grok"}, {"routeKind", "api_key"}, {"refresh", true}});
    ASSERT_FALSE(failed.ok);
}

TEST_F(LaneCommands, EveryCommandIsDeniedWhenNobodyIsSignedIn) {
    sign_out();
    const std::pair<const char*, json::Value> calls[] = {
        {"read_native_lanes_snapshot", json::Value::object()},
        {"update_native_lane_settings", {{"input", {{"lane", "node"}, {"providerId", "inherit"}, {"modelId", ""}}}}},
        {"read_native_lane_provider_models", {{"providerId", "inherit"}}},
        {"test_native_lane_execution", {{"lane", "node"}}},
        {"read_zurirorer_observation_prompt", {{"workId", "w-1"}}},
        {"run_zurirorer_observation", {{"workId", "w-1"}}},
    };
    for (const auto& [name, arguments] : calls) {
        SCOPED_TRACE(name);
        const Answer answer = call(name, arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_settings"), 0);
}

TEST_F(LaneCommands, ThePromptIsReadForAnyLaneAndRefusedWorkIdsGetTheReadersSentence) {
    const Answer prompt = call("read_zurirorer_observation_prompt", {{"workId", " w-1 "}});
    ASSERT_TRUE(prompt.ok) << prompt.error();
    EXPECT_TRUE(prompt.value.get<std::string>().ends_with("- lastLocalSequence: 0\n"));
    for (const std::string& id : {std::string("   "), std::string(201, 'w'), std::string("w\x01")}) {
        SCOPED_TRACE(id.size());
        const Answer refused = call("read_zurirorer_observation_prompt", {{"workId", id}});
        ASSERT_FALSE(refused.ok);
        EXPECT_TRUE(refused.error().starts_with("workId")) << refused.error();
    }
    const Answer not_verified = call("run_zurirorer_observation", {{"workId", "w-1"}});
    ASSERT_FALSE(not_verified.ok);
    EXPECT_EQ(not_verified.error(), "TALIX Core provider has not passed live verification");
}

TEST(LaneLiveCheck, TheVerdictFollowsTheReportedModelTheTextAndTheRoute) {
    test::ChatStandIn provider;
    ASSERT_TRUE(provider.running());
    auto client = provider.client();
    constexpr const char* OK = "A live response was received using this lane's selected provider and model. This does "
                               "not verify every Node or Zurirorer operation.";
    constexpr const char* UNKNOWN = "The selected runtime returned a live response. Its protocol did not report the "
                                    "actual model identity, so model identity remains unknown.";
    constexpr const char* UNUSABLE = "No usable response was received. Check the selected model, provider access, "
                                     "quota, and network, then retry. Provider response details are withheld to "
                                     "protect credentials.";
    constexpr const char* IDENTITY = "The response reported a different or missing model identity. The selected model "
                                     "is not verified; choose an explicit model identifier and test again.";
    struct Case {
        const char* name;
        const char* provider_id;
        test::ScriptedReply reply;
        bool succeeded;
        const char* message;
    };
    const Case cases[] = {
        {"matching model", "openai", {200, "m-1", "OK"}, true, OK},
        {"model in other case", "openai", {200, "M-1", "OK"}, false, IDENTITY},
        {"no model from an HTTP provider", "openai", {200, std::nullopt, "OK"}, false, IDENTITY},
        {"no model from a runtime", "codex-runtime", {200, std::nullopt, "OK"}, true, UNKNOWN},
        {"runtime, no model, blank text", "codex-runtime", {200, std::nullopt, "  "}, false, IDENTITY},
        {"blank text", "openai", {200, "m-1", " \n "}, false, UNUSABLE},
        {"tool call", "openai", {200, "m-1", "OK", true}, false, UNUSABLE},
        {"provider error", "openai", {500, "m-1", "OK"}, false, UNUSABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider.script(c.reply);
        const auto verdict = complete_execution_check(client, c.provider_id, "m-1");
        EXPECT_EQ(verdict.succeeded, c.succeeded);
        EXPECT_EQ(verdict.message, c.message);
        EXPECT_EQ(verdict.provider, c.provider_id);
        EXPECT_EQ(verdict.model, "m-1");
        EXPECT_NE(provider.last_body().find("Reply with OK to confirm this connection works."), std::string::npos);
    }
}

}  // namespace commands_test
}  // namespace talix::native_lanes
