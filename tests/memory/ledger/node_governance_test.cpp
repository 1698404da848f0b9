// Suppress and restore of profile fact keys, replayed from node events.
#include <gtest/gtest.h>

#include "fixture.h"
#include "memory/node/governance.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {
namespace node_governance_test {

using testing_support::LedgerFileTest;

class NodeGovernanceTest : public LedgerFileTest {
protected:
    static constexpr std::string_view ACTOR = "account.42";
};

TEST_F(NodeGovernanceTest, RefusesEmptyKeysAndShortReasons) {
    auto store = open_store();
    struct Case {
        std::string key;
        std::string reason;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"color", "  ab  ", false},
        {"color", "abc", true},
        {"color", "\u00e9\u00e9\u00e9", true},
        {"?!.", "a fine reason", false},
        {"", "a fine reason", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " / " + c.reason);
        auto done = store.suppress_profile_fact(c.key, true, c.reason, ACTOR, "", std::nullopt,
                                                "2026-03-01T09:15:02.417Z");
        EXPECT_EQ(done.has_value(), c.accepted);
        if (!done) {
            EXPECT_EQ(done.error(), node::FACT_SUPPRESSION_REFUSED);
        }
    }
    auto db = raw(path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events"), 2);
}

TEST_F(NodeGovernanceTest, ReplayFollowsTheLastDecisionPerKey) {
    auto store = open_store();
    store.set_node_clock([] { return node::parse_rfc3339("2026-05-05T05:05:05.555Z").value(); });
    ASSERT_TRUE(store.suppress_profile_fact("Favorite Color", true, "not true", ACTOR, "velmarr",
                                            std::string("conv-1"), "2026-03-01T10:15:02.417+01:00"));
    ASSERT_TRUE(store.suppress_profile_fact("favorite_color", true, "still not", ACTOR, "!!", std::nullopt,
                                            "2026-03-01T09:20:00Z"));
    ASSERT_TRUE(store.suppress_profile_fact("drink", true, "wrong drink", ACTOR, "", std::nullopt, "yesterday"));
    EXPECT_EQ(store.suppressed_profile_fact_keys().value(), (std::set<std::string>{"drink", "favorite_color"}));

    ASSERT_TRUE(store.suppress_profile_fact("favorite color", false, "it is right", ACTOR, "", std::nullopt,
                                            "2026-03-01T09:30:00Z"));
    ASSERT_TRUE(store.suppress_profile_fact("never", false, "nothing to undo", ACTOR, "", std::nullopt,
                                            "2026-03-01T09:30:00Z"));
    EXPECT_EQ(store.suppressed_profile_fact_keys().value(), (std::set<std::string>{"drink"}));

    // An identical repeat stores nothing and still succeeds.
    ASSERT_TRUE(store.suppress_profile_fact("drink", true, "wrong drink", ACTOR, "", std::nullopt, "yesterday"));

    auto db = raw(path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events"), 5);
    EXPECT_EQ(text(db, "SELECT created_at || '|' || agent_id || '|' || conversation_id || '|' || payload_json ||"
                       " '|' || redaction_level FROM memory_node_events ORDER BY sequence LIMIT 1"),
              R"(2026-03-01T09:15:02.417Z|velmarr|conv-1|{"actorId":"account.42","actorKind":"user",)"
              R"("key":"favorite_color","reason":"not_true"}|metadata_only)");
    // Unparsable times take the clock; the id still hashes the text given.
    EXPECT_EQ(text(db, "SELECT created_at || '|' || agent_id || '|' || event_id FROM memory_node_events"
                       " WHERE payload_json LIKE '%drink%'"),
              "2026-05-05T05:05:05.555Z|ruvek|profile.fact.suppressed:" +
                  node::stable_id("drink:wrong drink:account.42:yesterday"));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events WHERE agent_id = 'ruvek'"), 4);

    // A payload without a text key counts as the empty key.
    exec(db, "INSERT INTO memory_node_events (event_id, event_type, agent_id, payload_json, created_at)"
             " VALUES ('x', 'profile.fact.suppressed', 'ruvek', 'not json', 't')");
    EXPECT_EQ(store.suppressed_profile_fact_keys().value(), (std::set<std::string>{"", "drink"}));
}

TEST(NodeFactGovernanceRequest, ReaderForms) {
    struct Case {
        std::string text;
        std::optional<std::string> error;  // substring; none: read
    };
    const std::vector<Case> cases{
        {R"({"key":"k","reason":"why"})", std::nullopt},
        {R"({"key":"k","reason":"why","agentId":null,"conversationId":"c"})", std::nullopt},
        {R"(["k","why",null,null])", std::nullopt},
        {R"({"reason":"why"})", "missing field `key`"},
        {R"({"key":"k"})", "missing field `reason`"},
        {R"({"key":"k","reason":"why","note":"x"})", "unknown field `note`"},
        {R"({"key":"k","key":"k","reason":"why"})", "duplicate field `key`"},
        {R"({"key":1,"reason":"why"})", "invalid type"},
        {R"(["k","why"])", "struct NodeFactGovernanceRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = dispatcher::read_text<node::NodeFactGovernanceRequest>(c.text);
        if (!c.error) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->key, "k");
            EXPECT_EQ(read->reason, "why");
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(*c.error), std::string::npos) << read.error();
        }
    }
}

}  // namespace node_governance_test
}  // namespace talix::memory::ledger
