// The node graph snapshot: nodes in their owner view with bounded neighbour
// lists, the newest edges, and the health counts.
#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "memory/node_index/graph.h"

namespace talix::memory::node_index {
namespace graph_test {

using graph_testing::at_minute;
using graph_testing::GraphLedgerTest;

TEST_F(GraphLedgerTest, AnEmptyLedgerGivesAnEmptySnapshot) {
    auto snapshot = node_graph_snapshot(store());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->nodes.empty());
    EXPECT_TRUE(snapshot->edges.empty());
    EXPECT_EQ(snapshot->counts, node::NodeCounts{});
    auto text = dispatcher::write_text(*snapshot);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"nodes":[],"edges":[],"counts":{"nodeCount":0,"edgeCount":0,"eventCount":0,"embeddingCount":0,)"
              R"("pendingCognitionCount":0,"suppressedFactCount":0},"latestInjectionTrace":null})");
}

TEST_F(GraphLedgerTest, NodesShowTypeConfidenceAndHideMessages) {
    struct Case {
        std::string id;
        json::Value data;
        double confidence;
        std::string node_type;  // empty: not listed
        std::string band;
    };
    const Case cases[] = {
        {"memory.a", {{"type", " Work Order "}}, 0.8, " Work Order ", "high"},
        {"memory.b", {{"type", "   "}}, 0.79, "fact", "medium"},
        {"memory.c", {{"type", 3}}, 0.5, "fact", "medium"},
        {"memory.d", {{"provenance", "import"}}, 0.49, "fact", "low"},
        {"memory.e", {{"type", "MeSsAgE"}}, 0.5, "", ""},
    };
    int minute = 0;
    for (const auto& c : cases) {
        put(c.id, at_minute(minute++), [&](types::MemoryRecord& r) {
            r.data = c.data;
            r.confidence = c.confidence;
        });
    }
    auto nodes = browse_node_records(store(), 100);
    ASSERT_TRUE(nodes) << nodes.error();
    ASSERT_EQ(nodes->size(), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto found = std::ranges::find(*nodes, c.id, &node::NodeBrowseItem::node_id);
        if (c.node_type.empty()) {
            EXPECT_EQ(found, nodes->end());
            continue;
        }
        ASSERT_NE(found, nodes->end());
        EXPECT_EQ(found->node_type, c.node_type);
        EXPECT_EQ(found->confidence, c.band);
    }
    EXPECT_EQ(nodes->front().node_id, "memory.d") << "newest first";
    EXPECT_EQ((std::ranges::find(*nodes, "memory.d", &node::NodeBrowseItem::node_id))->provenance, "import");
    auto counts = node_counts(store());
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->node_count, 4u);
}

// The graph view shows only the owner view of a record: a restricted or
// sealed record never hands its title, body or data to the interface.
TEST_F(GraphLedgerTest, HiddenRecordsShowOnlyTheirPlaceholders) {
    put("memory.secret", at_minute(1), [](types::MemoryRecord& r) {
        r.title = "Bank PIN";
        r.markdown = "The PIN is 4821";
        r.data = {{"type", "message"}, {"pin", "4821"}};
        r.field_classification = types::MemoryFieldClassification::sensitive;
    });
    put("memory.legacy", at_minute(2), [](types::MemoryRecord& r) {
        r.title = "Legacy title";
        r.data = {{"type", "project"}, {"note", "private"}};
    });
    sql("UPDATE memory_records SET field_classification = 'restricted' WHERE memory_id = 'memory.legacy'");
    auto nodes = browse_node_records(store(), 10);
    ASSERT_TRUE(nodes) << nodes.error();
    ASSERT_EQ(nodes->size(), 2u) << "a sensitive message is still a node";
    for (const auto& item : *nodes) {
        SCOPED_TRACE(item.node_id);
        auto text = dispatcher::write_text(item);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->find("4821"), std::string::npos);
        EXPECT_EQ(text->find("Legacy title"), std::string::npos);
        EXPECT_EQ(text->find("private"), std::string::npos);
        EXPECT_EQ(item.node_type, "fact");
        EXPECT_EQ(item.summary, "");
    }
    EXPECT_EQ((*nodes)[0].label, "Quarantined legacy memory");
    EXPECT_EQ((*nodes)[1].label, "Protected memory");
}

TEST_F(GraphLedgerTest, NeighbourListsAreBoundedAndNewestFirst) {
    put("memory.hub", at_minute(0));
    put("memory.loop", at_minute(1));
    for (int i = 0; i < 60; ++i) {
        edge("related", "memory.hub", "node." + std::to_string(100 + i), "2025-05-01T11:" + std::to_string(10 + i % 50) + ":00Z");
    }
    edge("self", "memory.loop", "memory.loop", at_minute(5));
    edge("a", "memory.loop", "memory.hub", at_minute(6));
    edge("b", "memory.hub", "memory.loop", at_minute(7));
    auto nodes = browse_node_records(store(), 10);
    ASSERT_TRUE(nodes) << nodes.error();
    const auto& loop = *std::ranges::find(*nodes, "memory.loop", &node::NodeBrowseItem::node_id);
    EXPECT_EQ(loop.connected_items, (std::vector<std::string>{"memory.hub", "memory.hub", "memory.loop"}));
    const auto& hub = *std::ranges::find(*nodes, "memory.hub", &node::NodeBrowseItem::node_id);
    ASSERT_EQ(hub.connected_items.size(), 48u);
    // The 60 edges carry 50 distinct times; the newest (minute 59) come first.
    EXPECT_EQ(hub.connected_items.front(), "node.149");
}

TEST_F(GraphLedgerTest, LimitsAreClampedAndBadPayloadsReadAsEmpty) {
    put("memory.one", at_minute(1));
    put("memory.two", at_minute(2));
    edge("x", "memory.one", "memory.two", at_minute(3));
    edge("y", "memory.two", "memory.one", at_minute(4));
    sql("UPDATE memory_node_edges SET payload_json = 'not json' WHERE edge_type = 'y'");
    auto one_node = browse_node_records(store(), 0);
    ASSERT_TRUE(one_node);
    EXPECT_EQ(one_node->size(), 1u);
    auto edges = browse_node_edges(store(), 0);
    ASSERT_TRUE(edges);
    ASSERT_EQ(edges->size(), 1u);
    EXPECT_EQ(edges->front().edge_type, "y");
    EXPECT_EQ(edges->front().payload, json::Value::object());
    auto all = browse_node_edges(store(), 200000);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
}

TEST_F(GraphLedgerTest, CountsCoverEveryNodeTable) {
    put("memory.one", at_minute(1));
    put("memory.gone", at_minute(2), [](types::MemoryRecord& r) { r.tombstone = true; });
    edge("x", "memory.one", "memory.two", at_minute(3));
    sql("INSERT INTO memory_node_events (event_id, event_type, agent_id, created_at) VALUES ('e1', 't', 'a', 'now')");
    sql("INSERT INTO memory_node_cognition_tasks (task_id, idempotency_key, agent_id, conversation_id, role,"
        " content_summary, status, enqueued_at, next_attempt_at) VALUES"
        " ('t1', 'k1', 'a', 'c', 'user', 's', 'PENDING', 'now', 'now'),"
        " ('t2', 'k2', 'a', 'c', 'user', 's', 'REVIEWED', 'now', 'now'),"
        " ('t3', 'k3', 'a', 'c', 'user', 's', 'IN_PROGRESS', 'now', 'now')");
    auto counts = node_counts(store());
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->node_count, 1u);
    EXPECT_EQ(counts->edge_count, 1u);
    EXPECT_EQ(counts->event_count, 1u);
    EXPECT_EQ(counts->embedding_count, 0u);
    EXPECT_EQ(counts->pending_cognition_count, 2u);
    auto refused = node_table_count(store(), "memory_records");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unsupported node count table");
}

}  // namespace graph_test
}  // namespace talix::memory::node_index
