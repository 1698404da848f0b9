// Profile facts from the phone, the identity documents and activity edits:
// the stable key of a record id, the checks and defaults of an imported
// fact's data, the tidy onboarding text, and the graph companions written
// into a real ledger after the record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.h"
#include "memory/ledger/reads.h"
#include "memory/node/capture.h"
#include "memory/node/embedding.h"
#include "memory/node/imported.h"
#include "memory/node/text_safety.h"
#include "phone_fact.h"
#include "store_fixture.h"

namespace talix::memory::node {
namespace imported_test {

using memory::test::phone_fact;


TEST(ImportedFacts, StableKeyOfARecordId) {
    struct Case {
        std::string id;
        std::optional<std::string> key;
        bool error;
    };
    const std::vector<Case> cases = {
        {"profile_fact:favorite_color", "favorite_color", false},
        {"profile_fact:favorite-color-2", "favorite-color-2", false},
        {"profile_fact:Favorite Color", std::nullopt, true},
        {"profile_fact:favorite_color_", std::nullopt, true},
        {"profile_fact:", std::nullopt, true},
        {"profile_fact:!!!", std::nullopt, true},
        {"profile_fact", std::nullopt, false},
        {"profile-fact:favorite_color", std::nullopt, false},
        {"memory.fact.one", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.id);
        const auto key = stable_profile_fact_key(phone_fact(row.id, json::Value::object()));
        if (row.error) {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), "continuity profile_fact stable id contains a non-canonical key");
            continue;
        }
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(*key, row.key);
    }
}

TEST(ImportedFacts, NormalizationRefusesWithItsSentences) {
    struct Case {
        std::string name;
        types::MemoryRecord record;
        std::string error;
    };
    auto tombstone_without_text = phone_fact("profile_fact:favorite_color", json::Value::object());
    tombstone_without_text.tombstone = true;
    const std::vector<Case> cases = {
        {"non-canonical id", phone_fact("profile_fact:Favorite Color", {{"value", "green"}}),
         "continuity profile_fact stable id contains a non-canonical key"},
        {"data an array", phone_fact("profile_fact:favorite_color", json::Value::array({"green"})),
         "continuity profile_fact data must be an object"},
        {"data null", phone_fact("profile_fact:favorite_color", json::Value()),
         "continuity profile_fact data must be an object"},
        {"other type", phone_fact("profile_fact:favorite_color", {{"type", "preference"}, {"value", "green"}}),
         "continuity profile_fact stable id conflicts with payload data.type"},
        {"numeric type", phone_fact("profile_fact:favorite_color", {{"type", 1}, {"value", "green"}}),
         "continuity profile_fact stable id conflicts with payload data.type"},
        {"numeric key", phone_fact("profile_fact:favorite_color", {{"key", 7}, {"value", "green"}}),
         "continuity profile_fact payload data.key must be a string"},
        {"other key", phone_fact("profile_fact:favorite_color", {{"key", "favorite_food"}, {"value", "green"}}),
         "continuity profile_fact stable id does not match payload data.key"},
        {"no text", phone_fact("profile_fact:favorite_color", json::Value::object()),
         "continuity profile_fact requires a non-empty value"},
        {"blank text", phone_fact("profile_fact:favorite_color", {{"value", " \u00A0\t"}}, "  "),
         "continuity profile_fact requires a non-empty value"},
        {"tombstone without text", tombstone_without_text, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto normalized = normalize_imported_profile_fact(row.record);
        if (row.error.empty()) {
            EXPECT_TRUE(normalized) << normalized.error();
        } else {
            ASSERT_FALSE(normalized);
            EXPECT_EQ(normalized.error(), row.error);
        }
    }
}

TEST(ImportedFacts, NormalizationCompletesTheData) {
    // Nothing given: every member defaulted, the text from the markdown.
    auto bare = normalize_imported_profile_fact(
        phone_fact("profile_fact:favorite_color", json::Value::object(), "  Deep   green \n "));
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->data, (json::Value{{"type", "profile_fact"},
                                       {"key", "favorite_color"},
                                       {"value", "Deep green"},
                                       {"sourceAgent", "agent.phone"},
                                       {"sourceKind", "talix_phone.profile"},
                                       {"accountPrincipalId", "account.42"},
                                       {"createdAt", "2026-02-01T08:00:00Z"},
                                       {"updatedAt", "2026-02-01T08:00:00Z"},
                                       {"rawTranscriptExcluded", true}}));
    EXPECT_EQ(bare->markdown, "  Deep   green \n ");

    // Present members keep their values and types; the key may be written
    // in any form whose key form matches; unknown members stay.
    auto given = normalize_imported_profile_fact(phone_fact(
        "profile_fact:favorite_color", {{"key", "Favorite Color"},
                                        {"value", "green " + std::string(300, 'g')},
                                        {"sourceAgent", 12},
                                        {"accountPrincipalId", "account.7"},
                                        {"rawTranscriptExcluded", false},
                                        {"note", "kept"}}));
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(given->data.at("key"), "favorite_color");
    EXPECT_EQ(given->data.at("value"), "green\u2026");
    EXPECT_EQ(given->data.at("sourceAgent"), 12);
    EXPECT_EQ(given->data.at("accountPrincipalId"), "account.7");
    EXPECT_EQ(given->data.at("rawTranscriptExcluded"), false);
    EXPECT_EQ(given->data.at("note"), "kept");

    // No origin agent and no source id: "ruvek" and null.
    auto anonymous = phone_fact("profile_fact:favorite_color", {{"value", "green"}});
    anonymous.provenance.origin_agent_id.reset();
    anonymous.provenance.source_id.reset();
    auto completed = normalize_imported_profile_fact(anonymous);
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ(completed->data.at("sourceAgent"), "ruvek");
    EXPECT_TRUE(completed->data.at("accountPrincipalId").is_null());

    // A tombstone with no text keeps the value it had.
    auto deleted = phone_fact("profile_fact:favorite_color", {{"value", 3}});
    deleted.tombstone = true;
    auto kept = normalize_imported_profile_fact(deleted);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->data.at("value"), 3);

    // Not a profile fact: unchanged, whatever its data.
    const auto other = phone_fact("memory.fact.one", json::Value::array());
    EXPECT_EQ(normalize_imported_profile_fact(other).value(), other);
}

TEST(OnboardingText, TidiesAndCutsAtTheBestBoundary) {
    struct Case {
        std::string text;
        std::size_t max_chars;
        std::string out;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"abcde", 5, "abcde", false},
        {"abcdef", 5, "abcd\u2026", true},
        {"  I\tlike   tea  ", 100, "I like tea", false},
        {"a\n\n\n\nb", 100, "a\n\nb", false},
        {"a\n\n \n\nb", 100, "a\n\n\n\nb", false},
        {"  first\n    second\n\t third", 100, "first\nsecond\nthird", false},
        {"a\r\nb", 100, "a\r\nb", false},
        {"First part. More.\n\nSecond paragraph goes on", 30, "First part. More.\u2026", true},
        {"\n\nabc def", 6, "abc\u2026", true},
        {"One sentence. Then many words follow here", 30, "One sentence.\u2026", true},
        {"alpha beta gamma delta", 12, "alpha beta\u2026", true},
        {"abcdefghijklmnop", 6, "abcde\u2026", true},
        {"\u00E9\u00E9\u00E9\u00E9\u00E9 \u00E9\u00E9", 7, "\u00E9\u00E9\u00E9\u00E9\u00E9\u2026", true},
        {"abc", 0, "", true},
        {"abc", 1, "a", true},
        {"", 0, "", false},
        {"See https://files.example/report.pdf?sig=abc123 today", 200, "See [REDACTED_URL] today", false},
        {"token=abcdef123456", 200, "token=[REDACTED]", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        const auto result = safe_onboarding_fact_text_with_truncation(row.text, row.max_chars);
        EXPECT_EQ(result.text, row.out);
        EXPECT_EQ(result.cut, row.cut);
        EXPECT_LE(unicode::scalar_count(result.text), row.max_chars);
    }
}

class MaterializeTest : public testing_support::NodeStoreTest {
protected:
    // The fact normalized and written to the ledger as an import would,
    // returned as stored.
    types::MemoryRecord write(types::MemoryRecord record) {
        auto normalized = normalize_imported_profile_fact(std::move(record));
        EXPECT_TRUE(normalized) << normalized.error();
        auto outcome = store().write_preserving_classification(std::move(*normalized), std::nullopt, nullptr);
        EXPECT_TRUE(outcome && outcome->applied) << (outcome ? "not applied" : outcome.error());
        return ledger::read_raw(store().connection(), outcome->record.memory_id).value().value();
    }
};

TEST_F(MaterializeTest, ImportedFactGetsItsEdgeVectorAndEventOnce) {
    auto stored = write(phone_fact("profile_fact:favorite_color", {{"value", "Deep green"}}));
    ASSERT_TRUE(store().materialize_imported_profile_fact(stored));
    ASSERT_TRUE(store().materialize_imported_profile_fact(stored));

    const std::string edge_id = node_edge_id(AGENT_RECORDED_FACT_EDGE, "agent:agent_phone", stored.memory_id);
    auto edge = store().read_node_edge(edge_id).value();
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->payload, (json::Value{{"importedFromDeviceId", "device.phone"},
                                          {"projectId", nullptr},
                                          {"sourceMessageId", "msg.phone.7"}}));
    EXPECT_EQ(edge->created_at, "2026-02-01T08:00:00Z");

    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_embeddings WHERE source_node_id = 'profile_fact:favorite_color'"
                    " AND is_stale = 0 AND source_key = 'favorite_color' AND source_event_id = 'event.phone.one'"),
              1);
    EXPECT_EQ(text("SELECT text_hash FROM memory_node_embeddings"), stable_id("Deep green"));

    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'profile.fact.updated'"), 1);
    EXPECT_EQ(text("SELECT event_id || '|' || agent_id || '|' || IFNULL(conversation_id, 'null') || '|' ||"
                   " message_id || '|' || redaction_level || '|' || created_at || '|' || payload_json"
                   " FROM memory_node_events"),
              "event.phone.one|agent.phone|null|msg.phone.7|standard|2026-02-01T08:00:00Z|"
              R"({"classification":"standard","importedFromDeviceId":"device.phone","key":"favorite_color",)"
              R"("memoryId":"profile_fact:favorite_color","sourceKind":"talix_phone.profile"})");
}

TEST_F(MaterializeTest, SourcesOfAgentAndMessageFallBackInOrder) {
    struct Case {
        std::string name;
        json::Value data;
        std::optional<std::string> origin_agent;
        std::vector<std::string> evidence;
        std::string agent;
        std::string from_node;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"data members", {{"sourceAgent", "Claude Code"}, {"sourceMessageId", "m-data"}}, "agent.phone",
         {"msg.phone.7"}, "Claude Code", "agent:claude_code", "m-data"},
        {"provenance", {{"sourceAgent", 5}}, "agent.phone", {"msg.phone.7"}, "agent.phone", "agent:agent_phone",
         "msg.phone.7"},
        {"nothing", json::Value::object(), std::nullopt, {}, "ruvek", "agent:ruvek", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto record = phone_fact("profile_fact:favorite_color", row.data, "green");
        record.data["value"] = "green";
        record.provenance.origin_agent_id = row.origin_agent;
        record.provenance.evidence_refs = row.evidence;
        record.event_id = "event.case." + std::to_string(&row - cases.data());
        ASSERT_TRUE(store().materialize_imported_profile_fact(record));
        const auto edge = store().read_node_edge(node_edge_id(AGENT_RECORDED_FACT_EDGE, row.from_node, record.memory_id));
        ASSERT_TRUE(edge && *edge);
        EXPECT_EQ((*edge)->payload.at("sourceMessageId"), row.message ? json::Value(*row.message) : json::Value());
        EXPECT_EQ(text("SELECT agent_id FROM memory_node_events WHERE event_id = '" + record.event_id + "'"), row.agent);
        EXPECT_EQ(text("SELECT message_id FROM memory_node_events WHERE event_id = '" + record.event_id + "'"),
                  row.message);
    }
}

TEST_F(MaterializeTest, TombstoneOnlyRetiresLiveVectors) {
    auto stored = write(phone_fact("profile_fact:favorite_color", {{"value", "Deep green"}}));
    ASSERT_TRUE(store().materialize_imported_profile_fact(stored));

    auto deleted = stored;
    deleted.tombstone = true;
    deleted.revision = 2;
    deleted.event_id = "event.phone.two";
    deleted.updated_at = "2026-02-02T08:00:00Z";
    ASSERT_TRUE(store().materialize_imported_profile_fact(deleted));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_embeddings WHERE is_stale = 0"), 0);
    EXPECT_EQ(text("SELECT invalidated_at || ' ' || updated_at FROM memory_node_embeddings"),
              "2026-02-02T08:00:00Z 2026-02-02T08:00:00Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_events"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_edges"), 1);

    // A second tombstone leaves the retired rows as they were.
    deleted.updated_at = "2026-02-03T08:00:00Z";
    ASSERT_TRUE(store().materialize_imported_profile_fact(deleted));
    EXPECT_EQ(text("SELECT invalidated_at FROM memory_node_embeddings"), "2026-02-02T08:00:00Z");
}

TEST_F(MaterializeTest, RecordsThatAreNoProfileFactWriteNothingAndBadIdsFail) {
    ASSERT_TRUE(store().materialize_imported_profile_fact(phone_fact("memory.fact.one", {{"value", "x"}})));
    const auto refused = store().materialize_imported_profile_fact(phone_fact("profile_fact:Bad Key", {{"value", "x"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "continuity profile_fact stable id contains a non-canonical key");
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM memory_node_events) + (SELECT COUNT(*) FROM memory_node_edges)"
                    " + (SELECT COUNT(*) FROM memory_node_embeddings)"),
              0);
}

TEST_F(MaterializeTest, ImportedFactReachesTheContextCard) {
    auto stored = write(phone_fact("profile_fact:favorite_color", {{"value", "Deep green"}, {"scope", "user_global"}}));
    ASSERT_TRUE(store().materialize_imported_profile_fact(stored));
    ContextCardRequest request;
    request.agent_id = "velmarr";
    request.conversation_id = "conv-1";
    request.query = "What is my favorite color?";
    request.occurred_at = "2026-02-01T09:00:00Z";
    auto card = store().build_context_card(request);
    ASSERT_TRUE(card) << card.error();
    ASSERT_EQ(card->selected.size(), 1u) << card->card;
    EXPECT_EQ(card->selected[0].key, "favorite_color");
    EXPECT_NE(card->card.find("Deep green"), std::string::npos) << card->card;
}

}  // namespace imported_test
}  // namespace talix::memory::node
