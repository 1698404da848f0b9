#include "memory/node/selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace talix::memory::node {
namespace selection_test {

const TimePoint NOW = parse_rfc3339("2026-03-11T00:00:00Z").value();

struct FactSpec {
    std::string key;
    std::string value;
    std::string provenance = "user_stated";
    std::string confidence = "medium";
    std::string source_agent = "ruvek";
    std::string updated_at = "2026-03-11T00:00:00Z";
    std::string reason;
    std::string scope = "user_global";
    std::string thread_id;
};

Fact make_fact(const FactSpec& spec, double similarity = 0.0) {
    types::MemoryRecord record;
    record.memory_id = "profile_fact:" + spec.key;
    record.data = json::Value{{"key", spec.key},           {"value", spec.value},
                              {"provenance", spec.provenance}, {"confidence", spec.confidence},
                              {"sourceAgent", spec.source_agent}, {"reason", spec.reason},
                              {"scope", spec.scope}};
    record.updated_at = spec.updated_at;
    if (!spec.thread_id.empty()) record.thread_id = spec.thread_id;
    Fact fact = fact_from_record(std::move(record), std::nullopt, {});
    fact.similarity = similarity;
    return fact;
}

ContextCardRequest request(std::string query, std::string agent = "ruvek") {
    ContextCardRequest r;
    r.agent_id = std::move(agent);
    r.conversation_id = "conv-1";
    r.query = std::move(query);
    return r;
}

TEST(DecideFact, ScoresReasonsAndRejections) {
    struct Case {
        std::string name;
        FactSpec fact;
        std::string query;
        std::string agent;
        double similarity;
        bool selected;
        std::string reason;
        double score;  // NaN: not checked
    };
    const double any = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases{
        {"identity fact", {"preferred_name", "Sam", "user_stated", "high", "ruvek", "2026-03-11T00:00:00Z",
                           "explicit_preferred_name"}, "hello", "ruvek", 0, true, "explicit_preferred_name", 1.0},
        {"identity fact without reason", {"preferred_name", "Sam", "user_stated", "high"}, "hello", "ruvek", 0,
         true, "stable_identity_profile_fact", 1.0},
        {"imported name", {"preferred_name", "Sam", "imported", "high"}, "who am i", "ruvek", 0, false,
         "scope_excluded", any},
        {"workflow not a rule", {"workflow_preference", "Codex for big refactors"}, "workflow", "ruvek", 0, false,
         "invalid_profile_fact", any},
        {"workflow rule", {"workflow_preference", "I use codex"}, "my workflow", "ruvek", 0, true,
         "semantic_profile_priority", any},
        {"guide contains ui", {"design_preference", "dark themes please"}, "Can you guide me?", "ruvek", 0, true,
         "semantic_profile_priority", 0.82},
        {"project without project id", {"project_preference", "small commits"}, "the project", "ruvek", 0, false,
         "no_current_turn_relevance", any},
        {"short key words", {"pet_name", "Miso the cat"}, "What is my pet name?", "ruvek", 0, true,
         "current_turn_keyword_relevance", 0.60},
        {"short value word", {"pet_name", "Miso the cat"}, "does my cat like fish", "ruvek", 0, true,
         "current_turn_keyword_relevance", 0.60},
        {"only stop words shared", {"pet_name", "Miso the cat"}, "what is the plan for today", "ruvek", 0, false,
         "no_current_turn_relevance", any},
        {"keyword nine days", {"favorite_food", "sushi", "user_stated", "medium", "ruvek", "2026-03-02T00:00:00Z"},
         "any sushi places nearby?", "ruvek", 0, true, "current_turn_keyword_relevance", 0.465},
        {"keyword ten days", {"favorite_food", "sushi", "user_stated", "medium", "ruvek", "2026-03-01T00:00:00Z"},
         "any sushi places nearby?", "ruvek", 0, false, "below_relevance_threshold", 0.44999999999999996},
        {"keyword eleven days", {"favorite_food", "sushi", "user_stated", "medium", "ruvek", "2026-02-28T00:00:00Z"},
         "any sushi places nearby?", "ruvek", 0, false, "below_relevance_threshold", any},
        {"low confidence foreign agent", {"favorite_food", "sushi", "user_stated", "low", "velmarr"},
         "any sushi places nearby?", "ruvek", 0, false, "below_relevance_threshold", 0.6 - 0.10 - 0.07},
        {"unknown agent", {"favorite_food", "sushi", "user_stated", "medium", "unknown"}, "any sushi places nearby?",
         "ruvek", 0, true, "current_turn_keyword_relevance", 0.6},
        {"same agent other spelling", {"favorite_food", "sushi", "user_stated", "medium", "Velmarr"},
         "any sushi places nearby?", "velmarr", 0, true, "current_turn_keyword_relevance", 0.6},
        {"operational noise", {"runtime_status_note", "green"}, "what should I cook?", "ruvek", 0, false,
         "operational_noise_excluded", any},
        {"operational turn", {"runtime_status_note", "last tool failure"}, "show me the last tool failure", "ruvek",
         0, true, "current_turn_keyword_relevance", 0.6 - 0.05},
        {"noise in value", {"favorite_food", "the bridge payload"}, "my favorite snack", "ruvek", 0, false,
         "operational_noise_excluded", any},
        {"durable prefix not noise", {"family_note", "the bridge payload"}, "my family", "ruvek", 0, true,
         "semantic_profile_priority", any},
        {"vector at threshold", {"favorite_food", "sushi"}, "hello", "ruvek", 0.14, true, "selected_vector_similarity",
         0.42 * 0.14 + 0.52},
        {"vector below threshold", {"favorite_food", "sushi"}, "hello", "ruvek", 0.13999, false,
         "no_current_turn_relevance", any},
        {"conversation scope by keyword", {"trip_city", "paris", "user_stated", "medium", "ruvek",
                                           "2026-03-11T00:00:00Z", "", "conversation_scoped", "conv-9"},
         "trip to Paris", "ruvek", 0, false, "scope_excluded", any},
        {"conversation scope exact token", {"trip_city", "paris", "user_stated", "medium", "ruvek",
                                            "2026-03-11T00:00:00Z", "", "conversation_scoped", "conv-9"},
         "trip to paris", "ruvek", 0, true, "current_turn_keyword_relevance", any},
        // An outside agent's relayed preference reaches only that agent.
        {"agent scoped other agent", {"tea_preference", "green tea", "external_agent", "medium", "kelda",
                                      "2026-03-11T00:00:00Z", "", "agent_scoped"},
         "green tea", "ruvek", 0, false, "scope_excluded", any},
        {"agent scoped same agent", {"tea_preference", "green tea always", "external_agent", "medium", "kelda",
                                     "2026-03-11T00:00:00Z", "", "agent_scoped"},
         "green tea always", "Kelda", 0, true, "semantic_profile_priority", any},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fact fact = make_fact(c.fact, c.similarity);
        const auto decision = decide_fact(request(c.query, c.agent), fact, {}, std::nullopt, NOW);
        EXPECT_EQ(decision.selected, c.selected);
        EXPECT_EQ(decision.reason, c.reason);
        EXPECT_EQ(decision.rejection_reason, c.selected ? "" : c.reason);
        if (!std::isnan(c.score)) EXPECT_DOUBLE_EQ(decision.score, c.score);
    }
    // Exactly representable: the ten-day fact misses the threshold by IEEE
    // rounding.
    const auto ten_days = decide_fact(request("any sushi places nearby?"),
                                      make_fact({"favorite_food", "sushi", "user_stated", "medium", "ruvek",
                                                 "2026-03-01T00:00:00Z"}),
                                      {}, std::nullopt, NOW);
    EXPECT_EQ(ten_days.score, 0.44999999999999996);
}

TEST(DecideFact, ResetBoundaryAndRerank) {
    const ResetBoundary boundary{"b1", "2026-03-10T00:00:00Z"};
    const Fact food = make_fact({"favorite_food", "sushi food", "user_stated", "medium", "ruvek", "2026-03-09T00:00:00Z"});
    EXPECT_EQ(decide_fact(request("sushi food"), food, {}, boundary, NOW).reason, "rejected_reset_suppressed");
    EXPECT_TRUE(decide_fact(request("what did we discuss earlier about sushi?"), food, {}, boundary, NOW).selected);
    const Fact sister = make_fact({"family_sister", "Ann", "user_stated", "medium", "ruvek", "2026-03-09T00:00:00Z"});
    EXPECT_TRUE(decide_fact(request("my sister"), sister, {}, boundary, NOW).selected);
    EXPECT_EQ(decide_fact(request("sushi"), food, {"favorite_food"}, std::nullopt, NOW).reason, "suppressed");

    auto reranked = request("hello");
    reranked.provider_rerank = ProviderRerankResult{{{"profile_fact:favorite_food", "", 0.5}}, ""};
    const Fact fresh = make_fact({"favorite_food", "sushi"});
    const auto by_provider = decide_fact(reranked, fresh, {}, std::nullopt, NOW);
    EXPECT_TRUE(by_provider.selected);
    EXPECT_EQ(by_provider.reason, "selected_provider_compute");
    EXPECT_DOUBLE_EQ(by_provider.score, 0.70);
    reranked.provider_rerank->selections[0].score = -2.5;
    EXPECT_EQ(decide_fact(reranked, fresh, {}, std::nullopt, NOW).reason, "no_current_turn_relevance");
}

TEST(SelectFactDecisions, ForcedIdentityOrderDuplicatesAndCap) {
    auto req = request("who am i");
    req.max_facts = 3;
    std::vector<Fact> facts{
        make_fact({"preferred_name", "Sam", "user_stated", "medium", "ruvek", "2026-03-01T00:00:00Z"}),
        make_fact({"contact_phone", "x"}), make_fact({"contact_email", "y"}),
        make_fact({"family_a", "z"}), make_fact({"family_b", "w"}),
    };
    std::vector<NodeCandidateDecision> decisions;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        decisions.push_back({facts[i].memory_id, facts[i].key, "kw", "", i == 0 ? 0.1 : 0.8, 0.0, i != 0});
    }
    decisions[0].reason = decisions[0].rejection_reason = "below_relevance_threshold";
    decisions[4].score = std::numeric_limits<double>::quiet_NaN();
    decisions.push_back(decisions[2]);  // a duplicate id

    const auto chosen = select_fact_decisions(req, facts, decisions, {}, true);
    ASSERT_EQ(chosen.size(), 3u);
    EXPECT_EQ(chosen[0].key, "preferred_name");
    EXPECT_EQ(chosen[0].reason, "stable_identity_profile_fact");
    EXPECT_EQ(chosen[1].key, "contact_email");
    EXPECT_EQ(chosen[2].key, "contact_phone");
    EXPECT_TRUE(decisions[0].selected);
    for (const auto index : {3, 4}) {
        EXPECT_FALSE(decisions[index].selected);
        EXPECT_EQ(decisions[index].reason, "selection_limit");
        EXPECT_EQ(decisions[index].rejection_reason, "selection_limit");
    }

    req.max_facts = 0;
    auto again = decisions;
    EXPECT_EQ(select_fact_decisions(req, facts, again, {}, false).size(), 1u);
}

TEST(SelectionTests, KeywordAndAgentMatching) {
    struct Case {
        const char* text;
        const char* haystack;
        bool matches;
    };
    // Words of three and four characters used to be skipped, so "pet_name"
    // never matched "what is my pet name" and the stated fact was left out.
    const Case cases[]{
        {"favorite_food sushi", "any sushi places", true},
        {"Paris", "paris", true},
        {"paris", "Paris", false},
        {"food", "food", true},
        {"pet_name", "what is my pet name?", true},
        {"pet_name", "how are my pets?", true},
        {"box", "two boxes", true},
        {"gardening", "gardening tips", true},
        {"pet_name", "the competition", false},
        {"cat", "concatenate these", false},
        {"is a", "what is a", false},
        {"the and with what", "the and with what", false},
        {"garden", "my gardens", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + c.haystack);
        EXPECT_EQ(keyword_match(c.text, c.haystack), c.matches);
    }
    EXPECT_TRUE(agent_match("ruvek-cli", "RuvekCLI"));
    EXPECT_TRUE(agent_match("--", ""));
    EXPECT_FALSE(agent_match("ruvek", "velmarr"));
    EXPECT_TRUE(durable_base_key("family_x"));
    EXPECT_FALSE(durable_base_key("Family_x"));
    EXPECT_TRUE(profile_fact_context_eligible("workflow_preference", "\"Always use Codex\""));
    EXPECT_FALSE(profile_fact_context_eligible("workflow_preference", "Codex for big refactors"));
    EXPECT_TRUE(profile_fact_context_eligible("other", ""));
}

}  // namespace selection_test
}  // namespace talix::memory::node
