// The agents domain's envelope rule as the push gate and the bridge apply
// it (every check in its order, with its sentence), and the pure rules of
// the published records: runtime contract ids, relationships, the strict
// text rule and entity ids. No database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "envelope_fixture.h"
#include "ondova/agent_candidates.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/shape.h"

namespace talix::ondova::agents_bridge {
namespace agent_events_test {

ledger::ContinuityEventEnvelope agent_event(std::string type, std::string entity_id, json::Value data,
                                            bool tombstone = false) {
    auto e = ledger::testing::sample_envelope(1);
    e.entity_id = entity_id;
    e.tombstone = tombstone;
    e.payload.domain = "contacts.agents";
    e.payload.event_type = std::move(type);
    e.payload.entity_id = std::move(entity_id);
    e.payload.data = std::move(data);
    return e;
}

json::Value capabilities(std::size_t n) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back("cap." + std::to_string(i));
    return list;
}

TEST(AgentContinuityEvent, EachRuleRefusesWithItsSentenceInOrder) {
    const std::string padded_78 = "   " + std::string(78, 'n');
    struct Case {
        const char* name;
        ledger::ContinuityEventEnvelope envelope;
        std::string sentence;  // empty: valid
    };
    auto upsert = [](json::Value data) { return agent_event("agent.upserted", "agent.scout", std::move(data)); };
    auto customize = [](json::Value data) { return agent_event("agent.customized", "agent.scout", std::move(data)); };
    auto named = [](json::Value extra) {
        json::Value data = {{"agentId", "scout"}, {"displayName", "Scout"}};
        for (auto& [k, v] : extra.items()) data[k] = v;
        return data;
    };
    auto other_entity = upsert(named({}));
    other_entity.payload.entity_id = "agent.other";
    const std::vector<Case> cases = {
        {"a plain upsert", upsert(named({})), ""},
        {"the bare agent id as entity id", agent_event("agent.upserted", "scout", named({})), ""},
        {"every member the contract knows",
         upsert(named({{"avatar", "https://a/b.png"}, {"voice", "Nova"}, {"personality", "Calm"},
                       {"runtimeId", "runtime.claude-code"}, {"relationship", "assistant"},
                       {"capabilities", {"chat", "tool:run", "a_b-c.d"}}, {"deleted", false}})),
         ""},
        {"a deletion", agent_event("agent.deleted", "agent.scout", {{"agentId", "scout"}, {"deleted", true}}, true),
         ""},

        {"agent.archived", agent_event("agent.archived", "agent.scout", named({})),
         "continuity agent domain or eventType is invalid"},
        {"data that is not an object", upsert(json::Value::array()), "continuity agent payload data must be an object"},
        {"an unknown member", upsert(named({{"color", "red"}})), "continuity agent payload contains an unknown field"},
        {"no agentId", upsert({{"displayName", "Scout"}}), "continuity agent requires payload.data.agentId"},
        {"a blank agentId", upsert({{"agentId", "  "}, {"displayName", "Scout"}}),
         "continuity agent requires payload.data.agentId"},
        {"an agentId of another type", upsert({{"agentId", 7}, {"displayName", "Scout"}}),
         "continuity agent requires payload.data.agentId"},
        {"an agentId with a capital", agent_event("agent.upserted", "agent.Scout", {{"agentId", "Scout"}}),
         "Continuity payload.data.agentId is not a contract identifier"},
        {"entity agent.other for agent scout", agent_event("agent.upserted", "agent.other", named({})),
         "continuity agent identifiers do not match"},
        {"a payload entity that differs from the envelope's", other_entity,
         "continuity agent identifiers do not match"},
        {"a live event marked as tombstone", agent_event("agent.upserted", "agent.scout", named({}), true),
         "continuity agent tombstone does not match eventType"},
        {"a live event with deleted true", upsert(named({{"deleted", true}})),
         "continuity agent tombstone does not match eventType"},
        {"a deletion that is not a tombstone",
         agent_event("agent.deleted", "agent.scout", {{"agentId", "scout"}, {"deleted", true}}),
         "continuity agent tombstone does not match eventType"},
        {"a deletion with an extra member",
         agent_event("agent.deleted", "agent.scout", {{"agentId", "scout"}, {"deleted", true}, {"displayName", "S"}},
                     true),
         "agent.deleted requires exactly agentId and deleted=true"},
        {"a deletion with deleted given as \"true\"",
         agent_event("agent.deleted", "agent.scout", {{"agentId", "scout"}, {"deleted", "true"}}, true),
         "agent.deleted requires exactly agentId and deleted=true"},
        {"a live event with deleted given as a string", upsert(named({{"deleted", "false"}})),
         "live continuity agent events require deleted=false"},
        {"a displayName of 78 characters with three leading spaces",
         upsert({{"agentId", "scout"}, {"displayName", padded_78}}), "continuity agent displayName is invalid"},
        {"the same name trimmed", upsert({{"agentId", "scout"}, {"displayName", std::string(78, 'n')}}), ""},
        {"a blank displayName", upsert({{"agentId", "scout"}, {"displayName", " \t"}}),
         "continuity agent displayName is invalid"},
        {"an avatar of 161 characters", upsert(named({{"avatar", std::string(161, 'a')}})),
         "continuity agent avatar is invalid"},
        {"a voice that is a number", upsert(named({{"voice", 3}})), "continuity agent voice is invalid"},
        {"a personality of 401 characters", upsert(named({{"personality", std::string(401, 'p')}})),
         "continuity agent personality is invalid"},
        {"an upsert without displayName", upsert({{"agentId", "scout"}}), "agent.upserted requires displayName"},
        {"a runtimeId that is not a string", upsert(named({{"runtimeId", 5}})), "continuity agent runtimeId is invalid"},
        {"a runtimeId with surrounding space", upsert(named({{"runtimeId", " runtime.x"}})),
         "Continuity payload.data.runtimeId is not a contract identifier"},
        {"Assistant", upsert(named({{"relationship", "Assistant"}})), "continuity agent relationship is invalid"},
        {"65 capabilities", upsert(named({{"capabilities", capabilities(65)}})),
         "continuity agent capabilities are invalid"},
        {"64 capabilities", upsert(named({{"capabilities", capabilities(64)}})), ""},
        {"capabilities that are not an array", upsert(named({{"capabilities", "chat"}})),
         "continuity agent capabilities are invalid"},
        {"a capability of 2 bytes", upsert(named({{"capabilities", {"chat", "ab"}}})),
         "continuity agent capability is invalid"},
        {"a capability of 81 bytes", upsert(named({{"capabilities", {std::string(81, 'c')}}})),
         "continuity agent capability is invalid"},
        {"a capability of 80 bytes", upsert(named({{"capabilities", {std::string(80, 'c')}}})), ""},
        {"a capability with a capital", upsert(named({{"capabilities", {"Chat"}}})),
         "continuity agent capability is invalid"},
        {"a duplicate before a bad element", upsert(named({{"capabilities", {"chat", "chat", "X"}}})),
         "continuity agent capabilities must be unique"},
        {"a bad element before a duplicate", upsert(named({{"capabilities", {"chat", "X", "chat"}}})),
         "continuity agent capability is invalid"},
        {"agent.customized with only agentId", customize({{"agentId", "scout"}}),
         "agent.customized requires at least one changed field"},
        {"agent.customized with only capabilities", customize({{"agentId", "scout"}, {"capabilities", {"chat"}}}),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = validate_agent_continuity_event(c.envelope);
        // The push gate hands every "agent." event of the domain to the
        // same rule.
        const auto gate = ledger::validate_domain_projection_shape(c.envelope);
        if (c.sentence.empty()) {
            EXPECT_TRUE(checked) << checked.error();
            EXPECT_TRUE(gate) << gate.error();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.sentence);
        ASSERT_FALSE(gate);
        EXPECT_EQ(gate.error(), c.sentence);
    }
}

TEST(AgentContinuityEvent, DataStringsAreTrimmedAndBlankOnesAbsent) {
    const json::Value data = {{"agentId", "  scout \n"}, {"blank", " \t "}, {"number", 3}};
    EXPECT_EQ(optional_data_string(&data, "agentId"), "scout");
    EXPECT_EQ(optional_data_string(&data, "blank"), std::nullopt);
    EXPECT_EQ(optional_data_string(&data, "number"), std::nullopt);
    EXPECT_EQ(optional_data_string(&data, "missing"), std::nullopt);
    EXPECT_EQ(optional_data_string(nullptr, "agentId"), std::nullopt);
    const auto missing = required_data_string(data, "blank");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "continuity agent requires payload.data.blank");
}

TEST(AgentRecordRules, RuntimeContractIds) {
    const struct {
        const char* name;
        std::string runtime;
        std::string expected;
    } cases[] = {
        {"a name with a space", "Claude Code", "runtime.claude-code"},
        {"surrounding white space and capitals", "  OpenAI Codex\t", "runtime.openai-codex"},
        {"empty", "", "runtime.external"},
        {"blank", "   ", "runtime.external"},
        {"one letter", "x", "runtime.external"},
        {"only punctuation", "--!!--", "runtime.external"},
        {"runs of other characters collapse", "a -- b__c", "runtime.a-b-c"},
        {"non-ASCII letters are one dash each before the runs collapse", "caf\xc3\xa9 \xc3\xa9x", "runtime.caf-x"},
        {"leading and trailing dashes go", "-codex-", "runtime.codex"},
        {"a cut of 100 characters may end in a dash", std::string(99, 'a') + " b", "runtime." + std::string(99, 'a') + "-"},
        {"digits stay", "GPT 4.1", "runtime.gpt-4-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = runtime_contract_id(c.runtime);
        EXPECT_EQ(id, c.expected);
        EXPECT_TRUE(ledger::is_contract_identifier(id)) << id;
    }
}

TEST(AgentRecordRules, RelationshipsEntityIdsAndTheTextRule) {
    const struct {
        const char* role;
        const char* relationship;
    } roles[] = {{"assistant", "assistant"}, {" NATIVE ", "assistant"}, {"Native", "assistant"},
                 {"System", "system"},       {"owner", "owner"},         {"", "external"},
                 {"helper", "external"},     {"external", "external"}};
    for (const auto& r : roles) {
        SCOPED_TRACE(r.role);
        EXPECT_EQ(agent_relationship(r.role), r.relationship);
    }

    EXPECT_EQ(agent_entity_id("scout"), "agent.scout");
    EXPECT_EQ(agent_entity_id("agent.scout"), "agent.scout");
    EXPECT_EQ(agent_entity_id("ruvek"), "agent.ruvek");

    const std::string e_acute = "\xc3\xa9";
    std::string eighty_wide;
    for (int i = 0; i < 80; ++i) eighty_wide += e_acute;
    const struct {
        const char* name;
        std::string text;
        std::size_t maximum;
        std::string expected;  // the text, or the sentence
        bool ok;
    } texts[] = {
        {"trimmed", "  Scout \n", 80, "Scout", true},
        {"80 characters of two bytes", eighty_wide, 80, eighty_wide, true},
        {"81 characters", std::string(81, 'n'), 80,
         "agent continuity displayName must contain 1 to 80 characters; contract pack 1.3.0 cannot represent this "
         "value losslessly",
         false},
        {"blank", " \t ", 80,
         "agent continuity displayName must contain 1 to 80 characters; contract pack 1.3.0 cannot represent this "
         "value losslessly",
         false},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        const auto checked = strict_agent_text("displayName", t.text, t.maximum);
        ASSERT_EQ(checked.has_value(), t.ok);
        EXPECT_EQ(t.ok ? *checked : checked.error(), t.expected);
    }
}

}  // namespace agent_events_test
}  // namespace talix::ondova::agents_bridge
