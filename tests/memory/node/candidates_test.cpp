#include "memory/node/candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/node/text_safety.h"

namespace talix::memory::node {
namespace candidates_test {

struct DetectCase {
    std::string message;
    std::optional<std::string> key;  // none: no candidate
    std::string value;
    std::string reason;
};

TEST(DetectCandidate, FirstDetectorThatFiresWins) {
    const std::string goal_key = "goal_" + stable_id("to ship the beta").substr(0, 10);
    const std::vector<DetectCase> cases{
        {"", std::nullopt, "", ""},
        {"   \u3000 ", std::nullopt, "", ""},
        {"'call me Sam'", std::nullopt, "", ""},
        {"\"call me Sam\"", std::nullopt, "", ""},
        {"\u2018call me Sam", std::nullopt, "", ""},
        {"\u201ccall me Sam", std::nullopt, "", ""},
        {"Hey Ruvek, call me Sam", "preferred_name", "Sam", "explicit_preferred_name"},
        {"My name is Sam, not Pam", "preferred_name", "Sam", "explicit_identity_correction"},
        {"Correction: my name is Sam", "preferred_name", "Sam", "explicit_identity_correction"},
        {"No, it's Sam Lee", "preferred_name", "Sam Lee", "explicit_identity_correction"},
        {"No, it's Sam", std::nullopt, "", ""},
        {"I'm just checking", std::nullopt, "", ""},
        {"I'm a developer", std::nullopt, "", ""},
        {"I'm working", std::nullopt, "", ""},
        {"I'm Sam here", "preferred_name", "Sam", "explicit_preferred_name"},
        {"I am Sam Lee.", "preferred_name", "Sam Lee", "explicit_preferred_name"},
        {"My mom's name is Ann Marie Lee Smith.", "family_mother_name", "Ann Marie Lee", "family_relationship_fact"},
        {"my email is Sam.Lee@Example.COM.", "contact_self_email", "Sam.Lee@Example.COM", "contact_email_fact"},
        {"My friend's name is Jo Ann", "contact_friend_jo_ann", "Jo Ann", "friend_identity_fact"},
        {"My goal is to ship the beta", goal_key, "to ship the beta", "goal_fact"},
        {"My goal is to ship the beta", goal_key, "to ship the beta", "goal_fact"},
        {"I need to fix the login flow", "goal_" + stable_id("fix the login flow").substr(0, 10),
         "fix the login flow", "goal_fact"},
        {"my todo is call the bank!", "task_" + stable_id("call the bank").substr(0, 10), "call the bank",
         "task_fact"},
        {"Be concise", "communication_style", "Prefers concise answers.", "communication_preference"},
        {"Please be concise", std::nullopt, "", ""},
        {"Put the agent prompt in a code block", "workflow_preference",
         "Prefers agent prompts in separate code blocks.", "agent_prompt_format_preference"},
        {"I like the Neon Green theme", "design_preference", "I like the Neon Green theme", "design_preference"},
        {"I prefer my build fast", "workflow_preference", "I prefer my build fast", "workflow_preference"},
        {"I like my build fast", std::nullopt, "", ""},
        {"My dad's name is Bob. My goal is to run a marathon.", "family_father_name", "Bob",
         "family_relationship_fact"},
        {"the weather is nice", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto candidate = detect_candidate(c.message);
        ASSERT_EQ(candidate.has_value(), c.key.has_value());
        if (!candidate) continue;
        EXPECT_EQ(candidate->key, *c.key);
        EXPECT_EQ(candidate->kind, *c.key);
        EXPECT_EQ(candidate->value, c.value);
        EXPECT_EQ(candidate->reason, c.reason);
        EXPECT_EQ(candidate->confidence, "high");
        EXPECT_EQ(candidate->provenance, "user_stated");
        EXPECT_EQ(candidate->source_agent, "");
        EXPECT_EQ(candidate->scope, NodeMemoryScope::user_global);
        EXPECT_FALSE(candidate->source_activity_id.has_value());
    }
}

TEST(NameCleaning, PreferredAndPersonNames) {
    struct Case {
        std::string input;
        std::string preferred;
        std::string person;
    };
    const std::vector<Case> cases{
        {"Sam", "Sam", "Sam"},
        {"sam lee", "sam lee", "sam lee"},
        {"just checking", "", "just checking"},
        {"Sam here", "Sam", "Sam here"},
        {"a developer", "", "a developer"},
        {"Mary Ann Smith", "Mary Ann", "Mary Ann Smith"},
        {"Mary Ann Lee Smith!", "Mary Ann", "Mary Ann Lee"},
        {"Sam3 Lee!", "Sam Lee", "Sam Lee"},
        {"Unknown", "", "Unknown"},
        {"Ren\u00e9e", "Rene", "Rene"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sanitize_preferred_name(c.input), c.preferred);
        EXPECT_EQ(sanitize_person_name(c.input), c.person);
    }
    EXPECT_EQ(canonical_family_relation(" Dad "), "father");
    EXPECT_EQ(canonical_family_relation("grandma"), "grandmother");
    EXPECT_EQ(canonical_family_relation("Sister"), "sister");
    EXPECT_EQ(to_text(NodeMemoryScope::agent_scoped), "agent_scoped");
    EXPECT_EQ(parse_scope("conversation_scoped"), NodeMemoryScope::conversation_scoped);
    EXPECT_EQ(parse_scope("global"), std::nullopt);
}

}  // namespace candidates_test
}  // namespace talix::memory::node
