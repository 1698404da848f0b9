#include "memory/node/tier2.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace talix::memory::node {
namespace tier2_test {

Tier2Message message(std::string activity, std::string role = "user", std::string project = "") {
    return Tier2Message{.activity_id = std::move(activity),
                        .role = std::move(role),
                        .project_id = std::move(project),
                        .agent_id = "ruvek",
                        .conversation_id = "conv-1",
                        .content = "hello",
                        .occurred_at = std::nullopt,
                        .source_message_id = std::nullopt};
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

TEST(Tier2Prompt, LimitsCategoriesAndMessageBlocks) {
    Tier2Request request;
    request.max_candidates = 0;
    auto lines = split_lines(render_tier2_prompt(request));
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[7], R"(- At most 1 candidates total. Return {"candidates":[]} when nothing durable is present.)");
    EXPECT_TRUE(lines[11].starts_with("- category MUST be one of: identity, preference, provider_preference,"));
    EXPECT_TRUE(lines[11].ends_with("infrastructure, application_context."));
    EXPECT_EQ(lines.back(), "Messages:");

    request.max_candidates = 20;
    request.categories = {"alpha", "beta"};
    for (int i = 0; i < 10; ++i) request.messages.push_back(message("act-" + std::to_string(i), "assistant"));
    request.messages[0].content = "my password is hunter2\n  and more";
    lines = split_lines(render_tier2_prompt(request));
    EXPECT_EQ(lines[7], R"(- At most 8 candidates total. Return {"candidates":[]} when nothing durable is present.)");
    EXPECT_EQ(lines[11], "- category MUST be one of: alpha, beta.");
    ASSERT_EQ(lines.size(), 15u + 8 * 5);
    EXPECT_EQ(lines[15], "- activityId: act-0");
    EXPECT_EQ(lines[16], "  role: user");
    EXPECT_EQ(lines[17], "  projectId: ");
    EXPECT_EQ(lines[18], "  agent: ruvek");
    EXPECT_EQ(lines[19], "  content: my password is [REDACTED] and more");
}

TEST(Tier2Reply, RepliesAsTheModelWritesThem) {
    const Tier2Request one{{message("act-1")}, {}, 8};
    struct Case {
        std::string name;
        std::string reply;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases{
        {"fenced empty", "```json\n{\"candidates\":[]}\n```", {}},
        {"fenced", "```\n{\"candidates\":[{\"key\":\"tea\",\"value\":\"Likes tea.\"}]}\n```", {"tea"}},
        {"prose wrapped",
         "Sure! Here you go: {\"candidates\":[{\"key\":\"Favourite Colour\",\"value\":\"The user likes green.  It is "
         "calm\"}]} Hope that helps.",
         {"favourite_colour"}},
        {"two objects", "{\"candidates\":[]} and {\"candidates\":[]}", {}},
        {"not json", "I could not find anything durable.", {}},
        {"numbers only array", "[1, 2, 3]", {}},
        {"candidates is an object", "{\"candidates\":{\"key\":\"x\"}}", {}},
        {"object in brackets", "[{\"candidates\":[{\"key\":\"tea\",\"value\":\"Likes tea.\"}]}]", {"tea"}},
        {"structured fallback", "{\"structured_candidates\":[{\"key\":\"tea\",\"value\":\"Likes tea.\"}]}", {"tea"}},
        {"no fallback from a bad candidates member",
         "{\"candidates\":5,\"structured_candidates\":[{\"key\":\"tea\",\"value\":\"x\"}]}", {}},
        {"duplicates and blockers",
         "{\"candidates\":[{\"key\":\"Home City\",\"value\":\"Oslo.\"},{\"key\":\"home city\",\"value\":\"Rome.\"},"
         "{\"key\":\"x\",\"value\":\"\"},{\"key\":\"x\",\"value\":\"valid\"},{\"category\":\"Preference\","
         "\"value\":\"tea\"},{\"value\":\"no key\"}]}",
         {"home_city", "preference"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> keys;
        for (const auto& candidate : parse_tier2_response(c.reply, one)) keys.push_back(candidate.key);
        EXPECT_EQ(keys, c.keys);
    }
    const auto prose = parse_tier2_response(cases[2].reply, one);
    ASSERT_EQ(prose.size(), 1u);
    EXPECT_EQ(prose[0].value, "The user likes green.");
    EXPECT_EQ(prose[0].confidence, 0.7);
    EXPECT_EQ(prose[0].reason, "provider_assisted_capture");
    EXPECT_EQ(prose[0].source_activity_id, "act-1");
}

TEST(Tier2Reply, LimitsSourcesScopesAndConfidence) {
    std::string nine = "{\"candidates\":[";
    for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + fmt::format("{{\"key\":\"k{}\",\"value\":\"v\"}}", i);
    nine += "]}";
    const Tier2Request one{{message("act-1")}, {}, 8};
    EXPECT_EQ(parse_tier2_response(nine, one).size(), 8u);
    EXPECT_EQ(parse_tier2_response("{\"candidates\":[7," + nine.substr(15), one).size(), 7u);

    const Tier2Request two{{message("act-u", "user", "proj-1"), message("act-a", "agent")}, {}, 8};
    const std::string reply =
        R"({"candidates":[)"
        R"({"key":"name","category":"identity","value":"Sam.","sourceActivityId":"act-a"},)"
        R"({"key":"claim","value":"Your name is Sam.","sourceActivityId":"act-a"},)"
        R"({"key":"user_name","category":"identity","value":"Sam.","sourceActivityId":"act-u","scope":"team"},)"
        R"({"key":"agent_pref","value":"Short replies.","sourceActivityId":"act-a","scope":"Project","confidence":1.7},)"
        R"({"key":"loose","value":"No source.","confidence":-2},)"
        R"({"key":"word","value":"High.","confidence":"high","reason":"Because It"}]})";
    const auto parsed = parse_tier2_response(reply, two);
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[0].key, "user_name");
    EXPECT_EQ(parsed[0].scope, NodeMemoryScope::project_scoped);
    EXPECT_EQ(parsed[1].key, "agent_pref");
    EXPECT_EQ(parsed[1].scope, NodeMemoryScope::agent_scoped);
    EXPECT_EQ(parsed[1].confidence, 1.0);
    EXPECT_EQ(parsed[2].source_activity_id, "");
    EXPECT_EQ(parsed[2].scope, NodeMemoryScope::user_global);
    EXPECT_EQ(parsed[2].confidence, 0.0);
    EXPECT_EQ(parsed[3].confidence, 0.7);
    EXPECT_EQ(parsed[3].reason, "because_it");
}

}  // namespace tier2_test
}  // namespace talix::memory::node
