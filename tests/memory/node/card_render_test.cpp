#include "memory/node/card_render.h"
#include "support/build_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace talix::memory::node {
namespace card_render_test {

Fact fact(std::string key, std::string value, std::string source_agent = "velmarr", std::string confidence = "high") {
    Fact f;
    f.memory_id = "profile_fact:" + key;
    f.key = std::move(key);
    f.value = std::move(value);
    f.source_agent = std::move(source_agent);
    f.confidence = std::move(confidence);
    return f;
}

std::string golden(const std::string& name) {
    std::ifstream in(talix::test::in_source_tree(TALIX_NODE_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    // The files end with one line feed; the card does not.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(FriendlyKeyLabel, ExactPrefixAndDerivedLabels) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"preferred_name", "Preferred name"}, {"contact_self_email", "Email"},
        {"contact_friend_maya", "Contact"},   {"family_mother_name", "Mother"},
        {"family_sister_name", "Family"},     {"travel_flight_departure_time", "Flight departure time"},
        {"travel_hotel", "Travel"},           {"__a__b", "A B"},
        {"memory", "Memory"},                 {"", ""},
        {"user_timezone", "User Timezone"},   {"\u00dfeta_x", "SSeta X"},
    };
    for (const auto& [key, label] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(friendly_key_label(key), label);
    }
}

TEST(RenderContextCard, EmptyCardsAndStatusOnlyCards) {
    ContextCardRequest request;
    request.provider_source = "local_talix_node";
    EXPECT_EQ(render_context_card(request, {}, {}, false, std::nullopt), "");
    request.write_status = NodeCaptureResult{.reason = "not_memory_worthy", .status = NodeCaptureStatus::Skipped};
    EXPECT_EQ(render_context_card(request, {}, {}, false, std::nullopt), "");
    EXPECT_EQ(render_context_card(request, {}, {}, false, std::string("boundary-7")), golden("card_boundary_only.txt"));
}

TEST(RenderContextCard, FullCardMatchesGolden) {
    ContextCardRequest request;
    request.provider_source = "local_talix_node";
    request.provider_compute_attempted = true;
    request.provider_compute_status = "unavailable_no_provider_credential";
    request.recent_context = {"  ", "", "first line", "second\nline", "third", "fourth", "fifth"};
    request.write_status = NodeCaptureResult{.reason = "explicit_preferred_name",
                                             .memory_id = "profile_fact:preferred_name",
                                             .key = "preferred_name",
                                             .status = NodeCaptureStatus::Captured};
    const std::vector<Fact> facts{
        fact("preferred_name", "Maya"),
        fact("preferred_name", "Maya Lee", "TALIX NODE", "medium"),
        fact("safety_preference", "never share secrets"),
        fact("privacy_preference", "keep it local", ""),
        fact("hobby_chess", "plays chess"),
        fact("agentic_framework_choice", "small agents"),
        fact("website_portfolio", "maya.example"),
        fact("goal_3f2a1b9c0d", "ship the beta"),
        fact("", "keyless"),
        fact("design_preference", "neon green"),
        fact("project_preference", "small commits my password hunter2"),
    };
    std::vector<std::reference_wrapper<const Fact>> refs(facts.begin(), facts.end());
    const std::vector<NodeCandidateDecision> decisions{
        {"profile_fact:preferred_name", "preferred_name", "explicit_preferred_name", "", 1.0, 0.0, true}};
    EXPECT_EQ(render_context_card(request, refs, decisions, true, std::string("boundary-7")), golden("card_full.txt"));

    // Each write status gives its own line.
    const std::vector<std::pair<NodeCaptureResult, std::string>> statuses{
        {{"duplicate_noop", std::nullopt, std::nullopt, NodeCaptureStatus::Skipped},
         "- graph promotion deferred: duplicate_noop; raw conversation event remains captured"},
        {{"preferred_name_requires_user_statement", std::nullopt, std::nullopt, NodeCaptureStatus::Blocked},
         "- memory write blocked: preferred_name_requires_user_statement; do not claim it was saved"},
        {{"database is locked", std::nullopt, std::nullopt, NodeCaptureStatus::Failed},
         "- memory write failed: database is locked; do not claim it was saved"},
        {{"r", std::nullopt, std::nullopt, NodeCaptureStatus::Captured},
         "- background write completed for Memory; do not announce this as a separate chat message unless asked"},
    };
    for (const auto& [status, line] : statuses) {
        SCOPED_TRACE(line);
        ContextCardRequest only;
        only.write_status = status;
        const std::string card = render_context_card(only, {}, {}, false, std::nullopt);
        EXPECT_NE(card.find("\nMemory availability / skipped / blocked write status\n" + line + "\n\n"),
                  std::string::npos)
            << card;
    }
}

}  // namespace card_render_test
}  // namespace talix::memory::node
