// The agent guidance: the contract's structure and text rules, its rendering,
// the turn-limit texts and the two prompts' four parts.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "runtime_agents/guidance/guidance.h"
#include "runtime_agents/runner/text.h"

namespace talix::runtime_agents::guidance {
namespace guidance_test {

using namespace std::chrono_literals;

TEST(Guidance, TurnLimitTexts) {
    const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
        {0s, "1 second"},    {1s, "1 second"},   {2s, "2 seconds"},  {59s, "59 seconds"},
        {60s, "1 minute"},   {119s, "1 minute"}, {120s, "2 minutes"}, {1800s, "30 minutes"},
    };
    for (const auto& [limit, text] : cases) {
        SCOPED_TRACE(limit.count());
        EXPECT_EQ(turn_limit_text(limit), text);
        EXPECT_NE(claude_lane_block(limit).find("stops a turn after " + text + "."), std::string::npos);
        EXPECT_NE(codex_lane_block(limit).find("stops a turn after " + text + "."), std::string::npos);
    }
}

TEST(Guidance, ContractKeepsItsStructureAndTextRules) {
    const auto contract = json::parse_strict(guidance_contract());
    ASSERT_TRUE(contract) << contract.error();
    EXPECT_EQ((*contract)["schema"], "com.corvantis.ondova.runtime-guidance.v1");
    EXPECT_EQ((*contract)["contractId"], "ondova-runtime-guidance.v1");
    EXPECT_EQ((*contract)["version"], "1.2.0");
    EXPECT_EQ((*contract)["textRules"]["forbiddenCharacters"], json::Value::array({"\"", "\\", "$"}));
    const std::vector<std::pair<std::string, std::size_t>> sections = {
        {"agent_update_routing", 9}, {"discovery", 4}, {"plan_reply", 3}, {"ongoing_updates", 5},
        {"continuation", 3},         {"separation", 3}, {"unsupported", 4}};
    ASSERT_EQ((*contract)["sections"].size(), sections.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& section = (*contract)["sections"][i];
        SCOPED_TRACE(sections[i].first);
        EXPECT_EQ(section["id"], sections[i].first);
        ASSERT_EQ(section["rules"].size(), sections[i].second);
        for (const auto& rule : section["rules"]) {
            const std::string text = rule.get<std::string>();
            for (unsigned char c : text) EXPECT_LT(c, 0x80) << text;
            EXPECT_EQ(text.find_first_of("\"\\$"), std::string::npos) << text;
        }
    }
    std::vector<std::string> modes;
    for (const auto& mode : (*contract)["lifecycleModes"]) modes.push_back(mode["id"]);
    EXPECT_EQ(modes, (std::vector<std::string>{"short_turn", "ongoing_work", "unsupported_continuation"}));
    // The fixed blocks keep the same text rules.
    for (std::string_view block : {claude_live_reasoning_block(), codex_live_reasoning_block()}) {
        EXPECT_EQ(block.find_first_of("\"\\$"), std::string_view::npos);
        for (unsigned char c : block) EXPECT_LT(c, 0x80);
    }
}

TEST(Guidance, Rendering) {
    const std::string& block = shared_guidance_block();
    EXPECT_TRUE(block.starts_with("Ondova runtime guidance contract (ondova-runtime-guidance.v1 v1.2.0):\nAgent update routing:\n- "));
    EXPECT_NE(block.find("\nLifecycle modes:\n- short_turn: "), std::string::npos);
    EXPECT_FALSE(block.ends_with("\n"));
    EXPECT_EQ(render_shared_guidance("{}"), " ( v):\nLifecycle modes:");
    EXPECT_EQ(render_shared_guidance("not json"),
              "Ondova runtime guidance contract unavailable: the vendored contract did not parse.");
    EXPECT_EQ(render_shared_guidance(R"({"title":"T","sections":[{"title":"S","rules":["a",3]},{}],"lifecycleModes":[{"id":"m"}]})"),
              "T ( v):\nS:\n- a\n- \n:\nLifecycle modes:\n- m: ");
}

TEST(Guidance, BothPromptsInFourParts) {
    const std::string orientation = runner::orientation("Codex", "desk", std::nullopt, "codex-1");
    const std::string claude = system_prompt(orientation, 1800s);
    const std::string codex = codex_developer_instructions(orientation, 1800s);
    const std::string& shared = shared_guidance_block();
    EXPECT_EQ(claude, orientation + "\n\n" + shared + "\n\n" + std::string(claude_live_reasoning_block()) + "\n\n" +
                          claude_lane_block(1800s));
    EXPECT_EQ(codex, orientation + "\n\n" + shared + "\n\n" + std::string(codex_live_reasoning_block()) + "\n\n" +
                         codex_lane_block(1800s));
    EXPECT_NE(claude.find("30 minutes"), std::string::npos);
    for (const std::string& prompt : {claude, codex}) {
        EXPECT_NE(prompt.find("<ondova_ack>"), std::string::npos);
        EXPECT_NE(prompt.find("</ondova_ack>"), std::string::npos);
        EXPECT_NE(prompt.find("200 characters"), std::string::npos);
        EXPECT_NE(prompt.find("TALIX OS phone-agent lane (this session):"), std::string::npos);
        EXPECT_NE(prompt.find("Ondova Live Reasoning commentary:"), std::string::npos);
    }
    EXPECT_NE(codex.find("Approvals are not available on this lane yet"), std::string::npos);
    // Rendered once: every thread sees the same text object.
    std::vector<const std::string*> seen(4);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &shared_guidance_block(); });
    for (auto& t : threads) t.join();
    for (const auto* block : seen) EXPECT_EQ(block, &shared);
}

TEST(Guidance, TurnHeaderIsTheOneTheMappersStrip) {
    const std::string header(runner::TURN_HEADER);
    EXPECT_TRUE(header.starts_with("[Ondova turn via TALIX OS: reply rules, not part of the message]\n- Begin your reply"));
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 3);
    EXPECT_EQ(runner::strip_turn_header("Answer.\n" + header), "Answer.");
}

}  // namespace guidance_test
}  // namespace talix::runtime_agents::guidance
