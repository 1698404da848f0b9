// Node events, edges and lexical vectors in a real memory database.
#include <gtest/gtest.h>

#include "fixture.h"
#include "memory/node/embedding.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {
namespace node_events_test {

using testing_support::LedgerFileTest;

class NodeEventsTest : public LedgerFileTest {};

TEST_F(NodeEventsTest, RepeatedEventIdKeepsTheFirstRowAndNullsMissingIds) {
    auto store = open_store();
    ASSERT_TRUE(store.append_node_event("profile.memory.skipped", "ruvek", std::nullopt, std::nullopt,
                                        json::Value{{"reason", "first"}, {"a", 1}}, "metadata_only", "event-1",
                                        "2026-01-01T00:00:00.000Z"));
    ASSERT_TRUE(store.append_node_event("profile.memory.skipped", "ruvek", std::string("c"), std::string("m"),
                                        json::Value{{"reason", "second"}}, "metadata_only", "event-1",
                                        "2026-01-02T00:00:00.000Z"));
    auto db = raw(path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events"), 1);
    EXPECT_EQ(text(db, "SELECT payload_json FROM memory_node_events"), R"({"a":1,"reason":"first"})");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events WHERE conversation_id IS NULL"
                        " AND message_id IS NULL"),
              1);
}

TEST_F(NodeEventsTest, EdgeUpsertKeepsCreationAndTakesTheNewPayload) {
    auto store = open_store();
    auto first = store.upsert_node_edge("agent_recorded_profile_fact", "agent:velmarr", "profile_fact:name",
                                        json::Value{{"v", 1}}, "2026-01-01T00:00:00.000Z");
    auto second = store.upsert_node_edge("agent_recorded_profile_fact", "agent:velmarr", "profile_fact:name",
                                         json::Value{{"v", 2}}, "2026-01-02T00:00:00.000Z");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(*first, node::stable_id("agent_recorded_profile_fact:agent:velmarr:profile_fact:name"));
    auto edge = store.read_node_edge(*first);
    ASSERT_TRUE(edge && *edge);
    EXPECT_EQ((*edge)->created_at, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ((*edge)->updated_at, "2026-01-02T00:00:00.000Z");
    EXPECT_EQ((*edge)->payload, (json::Value{{"v", 2}}));
    EXPECT_EQ((*edge)->schema_version, 1);

    // Type and direction are part of the identity.
    EXPECT_NE(node::node_edge_id("other", "agent:velmarr", "profile_fact:name"), *first);
    EXPECT_NE(node::node_edge_id("agent_recorded_profile_fact", "profile_fact:name", "agent:velmarr"), *first);

    auto db = raw(path());
    exec(db, "UPDATE memory_node_edges SET payload_json = 'not json'");
    auto broken = store.read_node_edge(*first);
    ASSERT_TRUE(broken && *broken);
    EXPECT_EQ((*broken)->payload, json::Value::object());
    EXPECT_EQ(json::write_compact(node::to_json(**broken)).value(),
              R"({"edgeId":")" + *first +
                  R"(","edgeType":"agent_recorded_profile_fact","fromNodeId":"agent:velmarr",)"
                  R"("toNodeId":"profile_fact:name","payload":{},"createdAt":"2026-01-01T00:00:00.000Z",)"
                  R"("updatedAt":"2026-01-02T00:00:00.000Z","schemaVersion":1})");
}

TEST_F(NodeEventsTest, EmbeddingRowsFollowTheTextAndRetireOtherLabels) {
    auto store = open_store();
    auto db = raw(path());
    exec(db,
         "INSERT INTO memory_node_embeddings (embedding_id, source_node_id, source_type, text_hash, vector_json,"
         " dimension, embedding_provider, embedding_version, created_at, updated_at)"
         " VALUES ('old', 'profile_fact:drink', 'ProfileFact', 'h', '[]', 0, 'other', 'v0', 't0', 't0')");

    // No vector: nothing written, nothing retired.
    ASSERT_TRUE(store.upsert_node_embedding("profile_fact:drink", std::nullopt, "drink", "a ! ?", "t1"));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_embeddings WHERE is_stale = 1"), 0);

    ASSERT_TRUE(store.upsert_node_embedding("profile_fact:drink", std::string("e1"), "drink", "I like tea", "t1"));
    ASSERT_TRUE(store.upsert_node_embedding("profile_fact:drink", std::string("e2"), "drink2", "I like tea", "t2"));
    const std::string live = "SELECT {} FROM memory_node_embeddings WHERE embedding_provider = 'local_lexical_vector'";
    const auto live_text = [&](std::string_view column) { return text(db, fmt::format(fmt::runtime(live), column)); };
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_embeddings WHERE embedding_provider = 'local_lexical_vector'"), 1);
    EXPECT_EQ(live_text("embedding_id"),
              node::stable_id("profile_fact:drink:local_lexical_vector:talix_core_04.local_lexical_vector.v1"));
    EXPECT_EQ(live_text("created_at"), "t1");
    EXPECT_EQ(live_text("updated_at"), "t2");
    EXPECT_EQ(live_text("source_event_id"), "e2");
    EXPECT_EQ(live_text("source_label_hash"), node::stable_id("drink2: I like tea"));
    EXPECT_EQ(live_text("text_hash"), node::stable_id("I like tea"));
    // Rows retired earlier are retired again with the newest time.
    EXPECT_EQ(text(db, "SELECT invalidated_at FROM memory_node_embeddings WHERE embedding_id = 'old'"), "t2");

    ASSERT_TRUE(store.upsert_node_embedding("profile_fact:drink", std::string("e3"), "drink", "coffee please", "t3"));
    EXPECT_EQ(live_text("is_stale"), "0");
    EXPECT_EQ(live_text("invalidated_at"), std::nullopt);
    EXPECT_EQ(live_text("text_hash"), node::stable_id("coffee please"));
    EXPECT_EQ(live_text("vector_json"), node::lexical_vector_json(*node::lexical_embedding("coffee please")));
    // The foreign row stays retired and takes the newest retirement time.
    EXPECT_EQ(text(db, "SELECT is_stale || invalidated_at FROM memory_node_embeddings WHERE embedding_id = 'old'"),
              "1t3");
}

}  // namespace node_events_test
}  // namespace talix::memory::ledger
