// Test connection and the observation run end to end through the real
// dispatcher: the zurirorer lane pinned to a verified OpenAI API key in the
// vault (its secret in the private keyring), the provider a loopback
// stand-in named by TALIX_OPENAI_API_URL. A verdict is stored and shown
// under the current binding; a change made while the provider answers
// (the model, a vault entry, the signed-in account) stores nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "lane_fixture.h"
#include "support/llama_server.h"
#include "native_lanes/catalog_refresh.h"
#include "native_lanes/execution.h"
#include "native_lanes/observation.h"
#include "ruvek/provider/credential_source.h"

namespace talix::native_lanes {
namespace live_test_test {

using test::Answer;

class LaneLiveTest : public test::LaneWorkspace {
protected:
    void SetUp() override {
        test::LaneWorkspace::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(m_provider.running());
        m_env.set("TALIX_OPENAI_API_URL", m_provider.origin());
        add_vault_entry("e-key", "openai", "openai", "api_key", "active", "verified", 1, "2026-01-01T00:00:00.000Z",
                        "sk-lane-test");
        const Answer pinned = call("update_native_lane_settings",
                                   {{"input", {{"lane", "zurirorer"}, {"providerId", "openai"}, {"modelId", "m-1"},
                                               {"routeKind", "api_key"}, {"allowCustomModel", true}}}});
        ASSERT_TRUE(pinned.ok) << pinned.error();
        ASSERT_EQ(pinned.value.at("readiness"), "ready");
    }

    test::ChatStandIn m_provider;
};

TEST_F(LaneLiveTest, AVerdictIsStoredAndShownWhileTheLaneIsUnchanged) {
    m_provider.script({200, "m-1", "OK"});
    const Answer passed = call("test_native_lane_execution", {{"lane", "zurirorer"}});
    ASSERT_TRUE(passed.ok) << passed.error();
    const auto& verdict = passed.value.at("executionCheck");
    ASSERT_TRUE(verdict.is_object()) << passed.value.dump();
    EXPECT_EQ(verdict.at("succeeded"), true);
    EXPECT_EQ(verdict.at("provider"), "openai");
    EXPECT_EQ(verdict.at("model"), "m-1");

    m_provider.script({200, "other-model", "OK"});
    const Answer failed = call("test_native_lane_execution", {{"lane", "zurirorer"}});
    ASSERT_TRUE(failed.ok) << failed.error();
    EXPECT_EQ(failed.value.at("executionCheck").at("succeeded"), false);
    EXPECT_EQ(failed.value.at("executionCheck").at("message"),
              "The response reported a different or missing model identity. The selected model is not verified; "
              "choose an explicit model identifier and test again.");

    add_vault_entry("e-other", "grok", "grok", "oauth", "active", "unverified");
    const Answer read = call("read_native_lanes_snapshot");
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value.at("zurirorer").at("executionCheck"), nullptr) << "a vault change retires the verdict";
}

TEST_F(LaneLiveTest, AChangeWhileTheProviderAnswersStoresNothing) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* error;
    };
    const Case cases[] = {
        {"model changed",
         [&] {
             exec("UPDATE native_lane_settings SET model_id = 'm-2', updated_at = 'later' WHERE lane = 'zurirorer'");
         },
         LANE_CHANGED.data()},
        {"vault entry added", [&] { add_vault_entry("e-late", "openrouter", "openrouter", "api_key", "active", "error"); },
         LANE_CHANGED.data()},
        {"account switched", [&] { sign_in(8); }, accounts::authority::AUTHORITY_CHANGED.data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_provider.script({200, "m-1", "OK"});
        m_provider.before_reply = c.change;
        const Answer answer = call("test_native_lane_execution", {{"lane", "zurirorer"}});
        m_provider.before_reply = nullptr;
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_execution_checks"), 0);
        sign_in(7);
        exec("UPDATE native_lane_settings SET model_id = 'm-1' WHERE lane = 'zurirorer'");
    }
}

TEST_F(LaneLiveTest, AnObservationRunsThroughTheLaneAndIsFencedByItsBinding) {
    m_provider.script({200, "m-1", "\n{\"transition\":\"blocked\",\"summary\":\"Waiting on review\",\"confidence\":\" HIGH \"}\n"});
    const Answer drafted = call("run_zurirorer_observation", {{"workId", "w-1"}});
    ASSERT_TRUE(drafted.ok) << drafted.error();
    EXPECT_EQ(drafted.value, (json::Value{{"transition", "blocked"}, {"summary", "Waiting on review"}, {"confidence", "high"}}));
    EXPECT_NE(m_provider.last_body().find("Review this work snapshot"), std::string::npos);

    m_provider.before_reply = [&] { exec("UPDATE native_lane_settings SET model_id = 'm-2' WHERE lane = 'zurirorer'"); };
    const Answer fenced = call("run_zurirorer_observation", {{"workId", "w-1"}});
    m_provider.before_reply = nullptr;
    ASSERT_FALSE(fenced.ok);
    EXPECT_EQ(fenced.error(), LANE_CHANGED);
}

TEST_F(LaneLiveTest, TheWindowAndTheAccountLockAnswerWhileAnObservationWaitsOnItsProvider) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    m_provider.script({200, "m-1", R"({"transition":"observe","summary":"late"})"});
    m_provider.before_reply = [released] { released.wait_for(std::chrono::seconds(30)); };
    auto waiting = std::async(std::launch::async, [] { return run_zurirorer_observation("w-1"); });
    while (m_provider.requests() == 0) std::this_thread::yield();
    // The provider stalls: the account lock that sign-in and sign-out take is
    // free, and the window's snapshot read answers.
    {
        auto lock = accounts::authority::transition();
        ASSERT_TRUE(lock) << lock.error();
    }
    const Answer read = call("read_native_lanes_snapshot");
    EXPECT_TRUE(read.ok) << read.error();
    release.set_value();
    const auto drafted = waiting.get();
    m_provider.before_reply = nullptr;
    ASSERT_TRUE(drafted) << drafted.error();
    EXPECT_EQ(drafted->summary, "late");
}

TEST_F(LaneLiveTest, TwoListingsOfAStaleCatalogStartOneRefreshThatHoldsNoAccountLock) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    m_provider.before_reply = [released] { released.wait_for(std::chrono::seconds(30)); };
    const json::Value arguments = {{"providerId", "openai"}, {"routeKind", "api_key"}};
    const Answer first = call("read_native_lane_provider_models", arguments);
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_FALSE(first.value.empty()) << "the built-in list answers at once";
    while (m_provider.requests() == 0) std::this_thread::yield();
    const Answer second = call("read_native_lane_provider_models", arguments);
    ASSERT_TRUE(second.ok) << second.error();
    // The discovery stalls without the account lock.
    {
        auto lock = accounts::authority::transition();
        ASSERT_TRUE(lock) << lock.error();
    }
    ruvek::types::RuvekProviderState state;
    state.provider = "openai";
    state.method = "api_key";
    const std::string key = refresh_key(test::OWNER, state);
    EXPECT_TRUE(catalog_refresh_in_flight(key));
    release.set_value();
    while (catalog_refresh_in_flight(key)) std::this_thread::yield();
    m_provider.before_reply = nullptr;
    EXPECT_EQ(m_provider.requests(), 1) << "the second listing started a second refresh";
}

TEST_F(LaneLiveTest, ARefreshThatFindsNoModelFailsAndLeavesTheListAsItWas) {
    const Answer refreshed = call("read_native_lane_provider_models",
                                  {{"providerId", "openai"}, {"routeKind", "api_key"}, {"refresh", true}});
    ASSERT_FALSE(refreshed.ok);
    EXPECT_EQ(refreshed.error(), "openai returned an empty model catalog.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_provider_models"), 0);
}

// The real llama-server as the OpenAI route: its replies name the model it
// serves ("tiny"), so a lane pinned to that model passes and one pinned to
// another model is told the identity did not match.
TEST_F(LaneLiveTest, TheLlamaServerPassesOnlyForTheModelItServes) {
    if (!talix::test::LlamaServer::available()) GTEST_SKIP() << "this build has no llama-server";
    auto server = talix::test::LlamaServer::start(16, 512, "tiny");
    ASSERT_TRUE(server) << server.error();
    std::string origin = (*server)->base_url();
    origin.resize(origin.size() - std::string("/v1").size());
    m_env.set("TALIX_OPENAI_API_URL", origin);
    struct Case {
        const char* model;
        bool succeeded;
    };
    for (const Case c : {Case{"tiny", true}, Case{"gpt-5.1", false}}) {
        SCOPED_TRACE(c.model);
        const Answer pinned = call("update_native_lane_settings",
                                   {{"input", {{"lane", "zurirorer"}, {"providerId", "openai"}, {"modelId", c.model},
                                               {"routeKind", "api_key"}, {"allowCustomModel", true}}}});
        ASSERT_TRUE(pinned.ok) << pinned.error();
        const Answer tested = call("test_native_lane_execution", {{"lane", "zurirorer"}});
        ASSERT_TRUE(tested.ok) << tested.error();
        EXPECT_EQ(tested.value.at("executionCheck").at("succeeded"), c.succeeded) << tested.value.at("executionCheck").dump();
    }
}

}  // namespace live_test_test
}  // namespace talix::native_lanes
