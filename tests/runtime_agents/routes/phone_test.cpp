// The phone's whole agent round over HTTP on loopback: the independent phone
// (tests/support/continuity_phone.py) pairs, reads the catalog, connects a
// Claude Code agent, sends a message, follows the turn page after page and
// checks every reply under the installation key, cancels a second turn and
// renews its session. The turn runs the real pinned Claude Code against its
// loopback model stand-in, scheduled by the process-wide environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ondova/listener/phone_routes_fixture.h"
#include "runtime_agents/environment.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::runtime_agents {
namespace phone_test {

namespace fs = std::filesystem;

class PhoneAgentRoundTest : public ondova::listener::testing::PhoneRoutesTest {
protected:
    void SetUp() override {
        PhoneRoutesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const fs::path claude = fs::path(TALIX_CLAUDE_CLI) / "claude";
        if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(claude))
            GTEST_SKIP() << "the pinned Claude Code is not installed; run scripts/setup";
        auto server = test::HttpServer::start_http(test::messages_api(m_script));
        ASSERT_TRUE(server) << server.error();
        m_model = std::move(*server);
        test::dead_proxies(m_env);
        m_env.set("IS_SANDBOX", "1");
        m_env.set("ANTHROPIC_BASE_URL", m_model->url(""));
        m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
        m_env.unset("CLAUDE_CONFIG_DIR");
        auto env = RuntimeAgentsEnv::production();
        ASSERT_TRUE(env) << env.error();
        m_production = *env;
        // This computer's runtimes as the test gives them: the pinned Claude
        // Code, ready; the home folder a folder of this test.
        m_production->home = m_dir->path() / "home";
        m_production->resolve_claude = [claude] { return std::optional<std::string>(claude.string()); };
        m_production->probe_runtime = [](std::string_view id) -> std::optional<std::pair<bool, bool>> {
            return std::pair{id == "claude", id == "claude"};
        };
        m_production->forget_probe_cache();
        m_production->ring_doorbell = [](std::string) {};
    }
    void TearDown() override {
        m_script->holding = false;
        for (int i = 0; i < 600 && busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (m_model) m_model->stop();
        PhoneRoutesTest::TearDown();
    }
    bool busy() {
        return count("SELECT count(*) FROM runtime_agent_turns WHERE state IN ('queued', 'running')") > 0;
    }

    std::shared_ptr<test::ModelApiScript> m_script = std::make_shared<test::ModelApiScript>();
    std::unique_ptr<test::HttpServer> m_model;
    std::shared_ptr<RuntimeAgentsEnv> m_production;
};

TEST_F(PhoneAgentRoundTest, CatalogConnectSubmitFollowCancelRenew) {
    const std::string key = m_identity.public_key.value;
    const auto paired = phone({"pair", create_code(), "account.42", "one"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();

    const auto catalog = phone({"agents-catalog", "request.catalog", key});
    ASSERT_EQ(catalog["status"], 200) << catalog.dump();
    EXPECT_EQ(catalog["verified"], true);
    EXPECT_EQ(catalog["reply"]["runtimes"][0]["connectable"], true);

    const auto connected = phone({"agents-connect", "request.connect", "claude", "conn.phone.1", key});
    ASSERT_EQ(connected["status"], 200) << connected.dump();
    EXPECT_EQ(connected["verified"], true);
    const std::string agent = connected["reply"]["agent"]["agentId"];

    const auto submitted = phone({"agents-submit", "request.submit", agent, "conversation.phone", "turn.phone.1",
                                  std::string("List the folder. ") + test::PHONE_TURN_MARKER, key});
    ASSERT_EQ(submitted["status"], 200) << submitted.dump();
    EXPECT_EQ(submitted["reply"]["turn"]["state"], "queued");

    const auto followed = phone({"agents-follow", "turn.phone.1", key});
    ASSERT_EQ(followed["verified"], true) << followed.dump();
    EXPECT_EQ(followed["state"], "completed") << followed.dump();
    EXPECT_EQ(followed["final"], (json::Value{{"text", test::PHONE_TURN_ANSWER}, {"summaryState", "completed"}}));
    const auto& events = followed["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["status"], "running");
    EXPECT_EQ(events.back()["type"], "status");
    bool acknowledged = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["sequence"], i + 1) << "no event lost or repeated across pages";
        if (events[i].value("ack", false)) acknowledged = true;
    }
    EXPECT_TRUE(acknowledged) << events.dump();

    const auto held = phone({"agents-submit", "request.submit.2", agent, "conversation.phone", "turn.phone.2",
                             std::string("Wait. ") + test::HOLD_MARKER, key});
    ASSERT_EQ(held["status"], 200) << held.dump();
    const auto cancelled = phone({"agents-cancel", "request.cancel", "turn.phone.2", key});
    ASSERT_EQ(cancelled["status"], 200) << cancelled.dump();
    EXPECT_EQ(cancelled["verified"], true);
    EXPECT_EQ(cancelled["reply"]["state"], "cancelled");
    const auto after_cancel = phone({"agents-follow", "turn.phone.2", key});
    EXPECT_EQ(after_cancel["state"], "cancelled");
    EXPECT_EQ(after_cancel["final"], (json::Value{{"text", "You cancelled this turn."}, {"summaryState", "completed"}}));

    const auto renewed = phone({"agents-renew", "request.renew", key});
    ASSERT_EQ(renewed["status"], 200) << renewed.dump();
    EXPECT_EQ(renewed["verified"], true);
    EXPECT_EQ(renewed["reply"]["protocolId"], "talix.runtime-agents.v1");
    EXPECT_EQ(text("SELECT expires_at FROM ondova_device_sessions"), renewed["reply"]["expiresAt"].get<std::string>());
}

}  // namespace phone_test
}  // namespace talix::runtime_agents
